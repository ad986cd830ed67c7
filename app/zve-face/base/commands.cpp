#include "base/commands.h"

#include <algorithm>
#include <sstream>

namespace zvecli {

namespace {

// Filled during static initialisation by the commands' entries; read only
// once main() runs.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

bool isCalled(const Command& c, const std::string& word) {
  std::istringstream names(c.name);
  std::string name;
  while (std::getline(names, name, '|')) {
    if (name == word) return true;
  }
  return false;
}

std::string firstName(const Command& c) { return c.name.substr(0, c.name.find('|')); }

}  // namespace

CommandEntry::CommandEntry(Command command) { registry().push_back(std::move(command)); }

std::vector<Command> commandTable() {
  std::vector<Command> table = registry();
  std::stable_sort(table.begin(), table.end(), [](const Command& a, const Command& b) { return a.rank < b.rank; });
  return table;
}

const Command* findCommand(const std::string& word, int argc, char** argv) {
  const Command* plain = nullptr;
  for (const Command& c : registry()) {
    if (!isCalled(c, word)) continue;
    if (c.variant.empty()) {
      plain = &c;
    } else if (std::find(argv + std::min(argc, 2), argv + argc, c.variant) != argv + argc) {
      return &c;
    }
  }
  return plain;
}

std::string commandName(const Command& c) { return c.variant.empty() ? firstName(c) : firstName(c) + " " + c.variant; }

std::string commandList() {
  std::ostringstream out;
  out << "usage: zve-face COMMAND [OPTIONS] [ARGUMENTS]\n\ncommands:\n";
  for (const Command& c : commandTable()) {
    out << "  zve-face " << commandName(c) << (c.synopsis.empty() ? "" : " " + c.synopsis) << "\n";
    std::istringstream lines(c.summary);
    for (std::string line; std::getline(lines, line);) out << "      " << line << "\n";
  }
  out << "\nRun the commands in a working folder (zve-face init makes one): its ruvo/ holds\n"
         "the embedding network and the enrolled people; the detection networks are read\n"
         "from /home/ubuntu/models/. Enrol and identify with the same --crop (aligned, the\n"
         "default, or square). --verbose on any command shows the library's, libpng's and\n"
         "FFmpeg's own messages.\n"
         "'zve-face COMMAND --help' shows a command's options, 'zve-face --version' the\n"
         "version.\n";
  return out.str();
}

}  // namespace zvecli
