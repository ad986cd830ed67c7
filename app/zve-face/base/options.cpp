#include "base/options.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "base/common.h"
#include "host/folder.h"
#include "base/verbosity.h"

namespace zvecli {

using zvehost::CropMode;

namespace {

// CLI11's layout with the value of an option named by its type name alone
// ("--rtsp-transport tcp|udp", not "tcp|udp:{tcp,udp}") and positionals by
// their own name ("SOURCE", not "SOURCE TEXT ...").
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() || opt->get_type_size() == 0) return "";
    const std::string type = opt->get_type_name();
    return type.empty() ? "" : " " + type.substr(0, type.find(':'));
  }
};

}  // namespace

void setUpCommand(CLI::App& app, const std::string& description) {
  app.description(description);
  app.formatter(std::make_shared<HelpFormatter>());
  // As on every command line: an option given twice takes the last value,
  // and callbacks run in the order the options are given (--square --crop
  // aligned is aligned).
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Unknown options are reported in parseCommand() in zve-face's own words.
  app.allow_extras();
  app.get_formatter()->column_width(28);
  app.add_flag_callback(
         "--verbose", [] { setVerbose(true); }, "also the library's, libpng's and FFmpeg's own messages")
      ->trigger_on_parse();
}

bool parseCommand(CLI::App& app, int argc, char** argv, int first) {
  std::vector<std::string> args;
  for (int i = argc - 1; i >= first; --i) args.emplace_back(argv[i]);  // CLI11 takes them last first
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return false;
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what(), app.help());
  } catch (const UsageError& e) {
    throw UsageError(e.what(), app.help());
  }
  for (const std::string& extra : app.remaining()) {
    if (extra == "--") continue;
    if (extra.size() > 1 && extra[0] == '-') throw UsageError("unknown option " + extra, app.help());
    throw UsageError("unexpected argument '" + extra + "'", app.help());
  }
  return true;
}

double parseNumber(const std::string& option, const std::string& value, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  const double x = std::strtod(value.c_str(), &end);
  if (errno != 0 || end == value.c_str() || *end != '\0' || !(x >= lo && x <= hi)) {
    std::ostringstream m;
    m << option << " takes a number from " << lo << " to " << hi << ", not '" << value << "'";
    throw UsageError(m.str());
  }
  return x;
}

double parseSeconds(const std::string& option, const std::string& value) {
  auto number = [](const std::string& s, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0' && out >= 0 && out < 1e7;
  };
  double minutes = 0, seconds = 0;
  std::string rest = value;
  bool ok = true;
  const size_t colon = value.find(':');
  if (colon != std::string::npos) {
    ok = number(value.substr(0, colon), minutes);
    rest = value.substr(colon + 1);
  }
  ok = ok && number(rest, seconds);
  if (!ok) throw UsageError(option + " takes seconds (e.g. 12.5 or 1:05), not '" + value + "'");
  return minutes * 60 + seconds;
}

CLI::Option* addNumber(CLI::App& app, const std::string& name, double& value, double lo, double hi,
                       const std::string& help) {
  return app
      .add_option_function<std::string>(
          name, [&value, name, lo, hi](const std::string& v) { value = parseNumber(name, v, lo, hi); }, help)
      ->type_name("X");
}

CLI::Option* addNumber(CLI::App& app, const std::string& name, std::optional<double>& value, double lo, double hi,
                       const std::string& help) {
  return app
      .add_option_function<std::string>(
          name, [&value, name, lo, hi](const std::string& v) { value = parseNumber(name, v, lo, hi); }, help)
      ->type_name("X");
}

CLI::Option* addWhole(CLI::App& app, const std::string& name, long long& value, long long lo, long long hi,
                      const std::string& help, const std::string& message) {
  auto parse = [&value, name, lo, hi, message](const std::string& v) {
    char* end = nullptr;
    errno = 0;
    const long long x = std::strtoll(v.c_str(), &end, 10);
    if (errno != 0 || v.empty() || *end != '\0' || x < lo || x > hi) {
      const std::string what =
          message.empty() ? name + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi)
                          : message;
      throw UsageError(what + ", not '" + v + "'");
    }
    value = x;
  };
  return app.add_option_function<std::string>(name, parse, help)->type_name("N");
}

void addPeopleLimit(CLI::App& app) {
  const auto set = [](const std::string& v) {
    char* end = nullptr;
    errno = 0;
    const long long x = std::strtoll(v.c_str(), &end, 10);
    if (errno != 0 || v.empty() || *end != '\0' || x < 1 || x > zvehost::kMaxPeopleLimit) {
      throw UsageError("--max-people takes a whole number from 1 to " + std::to_string(zvehost::kMaxPeopleLimit) +
                       ", not '" + v + "'");
    }
    zvehost::setPeopleLimit(static_cast<int>(x));
  };
  app.add_option_function<std::string>("--max-people", set,
                                       "the most people the working folder takes (default " +
                                           std::to_string(zvehost::kDefaultPeopleLimit) +
                                           ", or ZVE_FACE_MAX_PEOPLE; docs/folder.md)")
      ->type_name("N");
}

CLI::Option* addSeconds(CLI::App& app, const std::string& name, double& value, const std::string& help) {
  return app
      .add_option_function<std::string>(
          name, [&value, name](const std::string& v) { value = parseSeconds(name, v); }, help)
      ->type_name("S");
}

CLI::Option* addOut(CLI::App& app, std::string& out, const std::string& typeName, const std::string& help) {
  auto set = [&out, typeName](const std::string& v) {
    if (v.empty()) throw UsageError(std::string("--out needs a ") + (typeName == "DIR" ? "folder" : "file name"));
    out = v;
  };
  return app.add_option_function<std::string>("--out", set, help)->type_name(typeName);
}

void addPictures(CLI::App& app, std::vector<std::string>& pictures) {
  app.add_option("IMAGE", pictures, "pictures, or folders searched for pictures (subfolders too)")->type_name("");
}

void addCsv(CLI::App& app, std::string& csv) {
  app.add_option("--csv", csv, "also one line per face in a CSV FILE (-: on stdout)")->type_name("FILE");
}

void addCrop(CLI::App& app, std::optional<CropMode>& crop) {
  app.add_option_function<std::string>(
         "--crop",
         [&crop](const std::string& v) {
           if (v != "aligned" && v != "square") throw UsageError("--crop takes aligned or square, not '" + v + "'");
           crop = v == "aligned" ? CropMode::kAligned : CropMode::kSquare;
         },
         "aligned (default: faces warped onto a template by their landmarks) or square")
      ->type_name("MODE")
      ->trigger_on_parse();
  app.add_flag_callback(
         "--align", [&crop] { crop = CropMode::kAligned; }, "--crop aligned")
      ->trigger_on_parse();
  app.add_flag_callback(
         "--square", [&crop] { crop = CropMode::kSquare; }, "--crop square")
      ->trigger_on_parse();
}

CropMode cropOrSaved(const std::optional<CropMode>& crop) {
  return zvehost::chosenCrop(crop == CropMode::kAligned, crop == CropMode::kSquare);
}

const char* cropName(CropMode mode) { return mode == CropMode::kAligned ? "aligned" : "square"; }

void addZoom(CLI::App& app, double& zoom) {
  zoom = kStillZoom;
  addNumber(app, "--zoom", zoom, 0.0, 4.0, "second detection pass at Z times the size (default 1.4; 0: none)")
      ->type_name("Z");
}

zvehost::DecisionThresholds DecisionOptions::over(zvehost::DecisionThresholds t) const {
  if (probability) t.probability = *probability;
  if (similarity) t.similarity = *similarity;
  if (margin) t.margin = *margin;
  return t;
}

void addDecision(CLI::App& app, DecisionOptions& decision) {
  const zvehost::DecisionThresholds d;
  auto text = [](double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  };
  const std::string saved = " or thresholds.txt's)";
  addNumber(app, "--threshold", decision.probability, 0.0, 1.0,
            "lowest classifier probability (default " + text(d.probability) + saved)
      ->type_name("P");
  addNumber(app, "--similarity", decision.similarity, -1.0, 1.0,
            "lowest similarity to the person's faces (default " + text(d.similarity) + saved)
      ->type_name("S");
  addNumber(app, "--margin", decision.margin, 0.0, 2.0,
            "lead over anyone else's similarity (default " + text(d.margin) + saved)
      ->type_name("M");
}

}  // namespace zvecli
