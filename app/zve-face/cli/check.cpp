// zve-face check: whether the working folder's enrolment files agree, with
// the repairs that need no guess made and named.
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/options.h"
#include "host/folder.h"
#include "host/folder_check.h"

using namespace zvehost;

namespace zvecli {

const char* const kCheckUsage =
    "  zve-face check [--dry-run]\n"
    "      checks ./ruvo/omz_data/: an unfinished change rolled back, every feature\n"
    "      line whole, each label's embeddings in whole enrolments with a name, the\n"
    "      names file's lines, the model covering exactly the enrolled labels; repairs\n"
    "      what needs no guess (--dry-run: only says) and names the rest; exit 0 when\n"
    "      the folder is sound, 1 when a problem is left\n";

int cmdCheck(int argc, char** argv, int first) {
  bool dryRun = false;
  CLI::App app{"", "zve-face check"};
  setUpCommand(app, kCheckUsage);
  app.add_flag("--dry-run", dryRun, "say what would be repaired, change nothing");
  if (!parseCommand(app, argc, argv, first)) return 0;

  setFolderReporter(nullptr);  // the recovery's notes are listed below
  const FolderReport report = checkFolder(!dryRun);
  for (const std::string& r : report.recovered) std::cout << "repaired: " << r << "\n";
  for (const std::string& r : report.repaired) std::cout << (dryRun ? "would repair: " : "repaired: ") << r << "\n";
  for (const std::string& p : report.problems) std::cout << "problem: " << p << "\n";
  if (report.sound()) {
    std::cout << "nothing to repair: " << kDataDir << " is sound" << std::endl;
  } else {
    std::cout << report.recovered.size() + report.repaired.size() << " repaired";
    if (dryRun) std::cout << " (" << report.repaired.size() << " of them only said)";
    std::cout << ", " << report.problems.size() << " left for you" << std::endl;
  }
  return report.problems.empty() ? 0 : 1;
}

const CommandEntry kCheckEntry({"check", "", "[--dry-run]",
                                "checks ./ruvo/omz_data/ and repairs what needs no guess", cmdCheck, 70});

}  // namespace zvecli
