// zve-face people: the enrolled people of the working folder on the command
// line, and the gallery bundle that carries them to another board.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/options.h"
#include "cli/people.h"
#include "host/people.h"
#include "site/gallery.h"

using namespace zvehost;

namespace zvecli {

const char* const kPeopleUsage =
    "  zve-face people list [--json]\n"
    "  zve-face people rename LABEL NAME\n"
    "  zve-face people remove LABEL\n"
    "  zve-face people export FILE            (- for standard output)\n"
    "  zve-face people import [--replace] [--new-labels] FILE   (- for standard input)\n"
    "      the enrolled people: list, rename, remove (the model is retrained), and the\n"
    "      gallery bundle (labels, names, embeddings, the networks' checksums and the\n"
    "      crop) that another board with the same networks imports; import merges\n"
    "      (--replace: the bundle's people only) and refuses a label that is another\n"
    "      name here unless --new-labels (see docs/site.md)\n";

namespace {

int labelArgument(const std::string& text) {
  int label = 0;
  if (!parseLabel(text, label)) throw UsageError("LABEL is a whole number >= 0, not '" + text + "'");
  return label;
}

// The whole file, refusing one over the bundle limit before reading it all.
std::string readBundle(const std::string& path) {
  std::string text;
  if (path == "-") {
    std::vector<char> buffer(1 << 16);
    while (std::cin.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || std::cin.gcount() > 0) {
      text.append(buffer.data(), static_cast<size_t>(std::cin.gcount()));
      if (text.size() > zvesite::kBundleLimit) break;
    }
    return text;
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw HostError(path + ": cannot read the bundle");
  const std::streamoff size = in.tellg();
  if (size > static_cast<std::streamoff>(zvesite::kBundleLimit)) {
    throw zvesite::BundleError(path + ": " + std::to_string(size >> 20) + " MiB is more than a bundle may be (" +
                               std::to_string(zvesite::kBundleLimit >> 20) + " MiB); nothing imported");
  }
  in.seekg(0);
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return text;
}

int list(bool asJson) {
  const std::vector<Person> people = listPeople();
  if (asJson) {
    for (const Person& p : people) {
      std::cout << "{\"label\": " << p.label << ", \"name\": " << jsonString(p.name)
                << ", \"embeddings\": " << p.embeddings << "}\n";
    }
    return 0;
  }
  if (people.empty()) {
    std::cerr << "zve-face: nobody is enrolled in this working folder\n";
    return 0;
  }
  std::cout << "label  embeddings  name\n";
  for (const Person& p : people) {
    char row[32];
    std::snprintf(row, sizeof row, "%5d  %10d  ", p.label, p.embeddings);
    std::cout << row << p.name << "\n";
  }
  return 0;
}

int run(const std::vector<std::string>& args, bool asJson, bool replace, bool newLabels);

}  // namespace

int cmdPeople(int argc, char** argv, int first) {
  std::vector<std::string> args;
  bool asJson = false, replace = false, newLabels = false;
  CLI::App app{"", "zve-face people"};
  setUpCommand(app, kPeopleUsage);
  app.add_flag("--json", asJson, "list: one JSON line per person");
  app.add_flag("--replace", replace, "import: the folder's people become the bundle's");
  app.add_flag("--new-labels", newLabels, "import: a label that is another name here gets a new label");
  app.add_option("ACTION", args, "list, rename LABEL NAME, remove LABEL, export FILE or import FILE");
  if (!parseCommand(app, argc, argv, first)) return 0;
  try {
    return run(args, asJson, replace, newLabels);
  } catch (const UsageError& e) {
    throw UsageError(e.what(), e.help().empty() ? app.help() : e.help());
  }
}

namespace {

int run(const std::vector<std::string>& args, bool asJson, bool replace, bool newLabels) {
  if (args.empty()) throw UsageError("people needs list, rename, remove, export or import");
  const std::string what = args[0];
  const auto want = [&](size_t n, const char* form) {
    if (args.size() != n + 1) throw UsageError(std::string("usage: zve-face people ") + form);
  };
  if ((asJson && what != "list") || ((replace || newLabels) && what != "import")) {
    throw UsageError("--json is for people list, --replace and --new-labels for people import");
  }
  if (what == "list") {
    want(0, "list [--json]");
    return list(asJson);
  }
  if (what == "rename") {
    want(2, "rename LABEL NAME");
    const int label = labelArgument(args[1]);
    renamePerson(label, args[2]);
    std::cout << "label " << label << " is now " << args[2] << "\n";
    return 0;
  }
  if (what == "remove") {
    want(1, "remove LABEL");
    const int label = labelArgument(args[1]);
    const RemovalResult r = removePerson(label);
    std::cout << "removed label " << label << " (" << r.embeddings << " embeddings); " << r.people
              << (r.people == 1 ? " person" : " people") << " left\n";
    return 0;
  }
  if (what == "export") {
    want(1, "export FILE");
    const zvesite::Gallery g = zvesite::readGallery();
    const std::string text = zvesite::bundleText(g);
    if (args[1] == "-") {
      std::cout << text;
    } else {
      writeText(args[1], text);
    }
    std::cerr << "zve-face: exported " << g.people.size() << (g.people.size() == 1 ? " person" : " people")
              << (args[1] == "-" ? std::string() : " to " + args[1]) << "\n";
    return 0;
  }
  if (what == "import") {
    want(1, "import [--replace] [--new-labels] FILE");
    const std::string name = args[1] == "-" ? std::string("the bundle on standard input") : args[1];
    const zvesite::Gallery bundle = zvesite::parseBundle(readBundle(args[1]), name);
    zvesite::ImportOptions options;
    options.replace = replace;
    options.newLabels = newLabels;
    const zvesite::ImportResult r = zvesite::importGallery(bundle, options);
    for (const auto& [from, to] : r.relabelled) {
      std::cout << "label " << from << " of the bundle is label " << to << " here\n";
    }
    if (!r.changed) {
      std::cout << "nothing to change: the folder already holds the bundle's people\n";
    } else {
      std::cout << "imported: " << r.added << " added, " << r.updated << " updated";
      if (replace) std::cout << ", " << r.removed << " removed";
      std::cout << "; " << r.people << (r.people == 1 ? " person" : " people") << " enrolled\n";
    }
    return 0;
  }
  throw UsageError("people needs list, rename, remove, export or import, not '" + what + "'");
}

}  // namespace

const CommandEntry kPeopleEntry({"people", "", "list|rename|remove|export|import ...",
                                 "the enrolled people: list, rename, remove; the gallery bundle another\n"
                                 "board imports (docs/site.md)",
                                 cmdPeople, 60});

}  // namespace zvecli
