// The options that mean the same in every zve-face command, declared once on
// a command's CLI11 parser: the output, the crop, the second detection pass,
// the decision thresholds, and numbers in a range with one wording of the
// message when they are out of it.
//
// A command builds its own CLI::App, adds these and its own options, and
// calls parseCommand(). A value out of range or a mistake on the command
// line becomes a UsageError carrying the command's help.
#ifndef ZVE_FACE_BASE_OPTIONS_H
#define ZVE_FACE_BASE_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/embedder.h"
#include "host/recognition.h"

namespace zvecli {

// The second detection pass's zoom over still pictures
// (Detector::detectStill): on the group photographs it finds the faces
// between the pyramid's scales that the first pass misses
// (docs/recognition.md). 0: no second pass.
constexpr double kStillZoom = 1.4;

// A parser for "zve-face COMMAND": --help (and -h) prints `description` and
// the options on stdout.
void setUpCommand(CLI::App& app, const std::string& description);

// Parses argv[first..argc). Returns false when --help was asked for (the help
// is printed then); throws UsageError, with the command's help, for an unknown
// option, a missing value or a value out of range.
bool parseCommand(CLI::App& app, int argc, char** argv, int first);

// "OPTION takes a number from LO to HI, not 'VALUE'" unless value is one.
double parseNumber(const std::string& option, const std::string& value, double lo, double hi);
// Seconds: a decimal >= 0 or M:SS; "OPTION takes seconds (e.g. 12.5 or 1:05), not 'VALUE'".
double parseSeconds(const std::string& option, const std::string& value);

// A number from lo to hi (the message above when out of range).
CLI::Option* addNumber(CLI::App& app, const std::string& name, double& value, double lo, double hi,
                       const std::string& help);
CLI::Option* addNumber(CLI::App& app, const std::string& name, std::optional<double>& value, double lo, double hi,
                       const std::string& help);
// A whole number from lo to hi; `message` replaces "OPTION takes a whole number
// from LO to HI" when given (the offending value is appended).
CLI::Option* addWhole(CLI::App& app, const std::string& name, long long& value, long long lo, long long hi,
                      const std::string& help, const std::string& message = "");
// Seconds into a clip (parseSeconds).
CLI::Option* addSeconds(CLI::App& app, const std::string& name, double& value, const std::string& help);

// --out: a folder (or a file, with typeName FILE) that must not be empty.
CLI::Option* addOut(CLI::App& app, std::string& out, const std::string& typeName, const std::string& help);

// IMAGE...: picture files or folders of them (base/pictures.h, picturesOf).
void addPictures(CLI::App& app, std::vector<std::string>& pictures);
// --csv FILE: one line per face; "-" writes the table on standard output (and
// the command's progress lines on stderr instead).
void addCsv(CLI::App& app, std::string& csv);

// --crop aligned|square, --align (--crop aligned), --square (--crop square).
// Unset when none is given: cropOrSaved() then picks the working folder's.
void addCrop(CLI::App& app, std::optional<zvehost::CropMode>& crop);
// The crop asked for, else the one the working folder's thresholds were
// measured with, else aligned. Enrolment and identification in one folder
// must use the same.
zvehost::CropMode cropOrSaved(const std::optional<zvehost::CropMode>& crop);
const char* cropName(zvehost::CropMode mode);

// --zoom Z, 0 to 4 (default kStillZoom).
void addZoom(CLI::App& app, double& zoom);

// --max-people N: the most people a change of the working folder may leave
// (zvehost::setPeopleLimit; without it ZVE_FACE_MAX_PEOPLE, else 100).
void addPeopleLimit(CLI::App& app);

// The decision thresholds a user may set; unset ones keep the working
// folder's (or the defaults).
struct DecisionOptions {
  std::optional<double> probability;  // --threshold (evaluate: --probability), 0 to 1
  std::optional<double> similarity;   // --similarity, -1 to 1
  std::optional<double> margin;       // --margin, 0 to 2
  // `t` with the options that are set written over it.
  zvehost::DecisionThresholds over(zvehost::DecisionThresholds t) const;
};
// --threshold P, --similarity S and --margin M.
void addDecision(CLI::App& app, DecisionOptions& decision);

}  // namespace zvecli

#endif  // ZVE_FACE_BASE_OPTIONS_H
