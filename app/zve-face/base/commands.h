// zve-face's table of commands. Each command's file registers itself with
// one CommandEntry, and its file is one line of app/zve-face/CMakeLists.txt
// (under the condition its packages need): main.cpp dispatches on the table
// and `zve-face --help` lists it, so neither names a command.
//
// A command parses its own options from argv[first..] (base/options.h) and
// returns the exit status: 0 done, 1 failed, 2 a mistake on the command line
// (it throws UsageError; main prints the message and where its help is).
#ifndef ZVE_FACE_BASE_COMMANDS_H
#define ZVE_FACE_BASE_COMMANDS_H

#include <string>
#include <vector>

namespace zvecli {

using CommandRun = int (*)(int argc, char** argv, int first);

struct Command {
  std::string name;      // the word after zve-face; "enrol|enroll": also spelt so
  std::string variant;   // an option that picks this entry over the plain one ("--video"), or ""
  std::string synopsis;  // its options and arguments, for the list of commands
  std::string summary;   // what it does, in a line or two of the list
  CommandRun run = nullptr;
  int rank = 0;  // place in the list, smallest first
};

// The registration a command's file holds at namespace scope:
//   const CommandEntry kCheckEntry({"check", "", "[--dry-run]", "checks ...", cmdCheck, 60});
struct CommandEntry {
  explicit CommandEntry(Command command);
};

// Every registered command, by rank.
std::vector<Command> commandTable();

// The entry for argv[1] and its arguments argv[2..argc): the entry with a
// variant given among them before the plain one. nullptr when none is.
const Command* findCommand(const std::string& word, int argc, char** argv);

// "enrol" or "enrol --video": how the entry is typed.
std::string commandName(const Command& command);

// `zve-face --help`: the commands with their synopses and summaries.
std::string commandList();

}  // namespace zvecli

#endif  // ZVE_FACE_BASE_COMMANDS_H
