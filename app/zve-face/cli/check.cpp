// zve-face check: whether the working folder's enrolment files agree, with
// the repairs that need no guess made and named.
#include <iostream>
#include <string>

#include "base/commands.h"
#include "base/common.h"
#include "base/options.h"
#include "host/folder.h"
#include "host/folder_check.h"

using namespace zvehost;

namespace zvecli {

const char* const kCheckUsage =
    "  zve-face check [--dry-run]\n"
    "      checks ./ruvo/omz_data/: an unfinished change rolled back, every feature\n"
    "      line whole, each label's embeddings in whole enrolments with a name, the\n"
    "      names file's lines, the model covering exactly the enrolled labels; repairs\n"
    "      what needs no guess (--dry-run: says what it would repair, changes nothing)\n"
    "      and names the rest; exit 0 when the folder is sound, 1 when a problem is left\n";

int cmdCheck(int argc, char** argv, int first) {
  bool dryRun = false;
  CLI::App app{"", "zve-face check"};
  setUpCommand(app, kCheckUsage);
  app.add_flag("--dry-run", dryRun, "say what would be repaired, change nothing (not even the lock's clean-up)");
  if (!parseCommand(app, argc, argv, first)) return 0;

  setFolderReporter(nullptr);  // the recovery's notes are listed below
  const FolderReport report = checkFolder(!dryRun);
  const char* const repairedHead = dryRun ? "would repair: " : "repaired: ";
  for (const std::string& r : report.recovered) std::cout << repairedHead << r << "\n";
  for (const std::string& r : report.repaired) std::cout << repairedHead << r << "\n";
  for (const std::string& p : report.problems) std::cout << "problem: " << p << "\n";
  for (const std::string& n : report.notes) std::cout << "note: " << n << "\n";
  if (report.sound()) {
    std::cout << "nothing to repair: " << kDataDir << " is sound" << std::endl;
  } else {
    std::cout << report.recovered.size() + report.repaired.size()
              << (dryRun ? " to repair (nothing changed)" : " repaired") << ", " << report.problems.size()
              << " left for you" << std::endl;
  }
  return report.problems.empty() ? 0 : 1;
}

const CommandEntry kCheckEntry({"check", "", "[--dry-run]", "checks ./ruvo/omz_data/ and repairs what needs no guess",
                                cmdCheck, 70});

}  // namespace zvecli
