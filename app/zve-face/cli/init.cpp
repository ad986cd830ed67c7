// zve-face init: makes a folder a working folder, ready to enrol in: ruvo/
// with links to the embedding network and its projection files where the
// package or the build put them, and ruvo/omz_data/ for the people.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/commands.h"
#include "base/common.h"
#include "base/options.h"
#include "host/files.h"

using namespace zvehost;

namespace zvecli {

namespace {

const char* const kInitUsage =
    "  zve-face init [--networks FOLDER] [DIR]\n"
    "      makes DIR (default: the current folder) a working folder: DIR/ruvo/ gets links\n"
    "      to the embedding network and its projection files, DIR/ruvo/omz_data/ will\n"
    "      hold the people. The files are looked for in --networks FOLDER, else in\n"
    "      $ZVE_FACE_DATA_DIR, $ZVE_NETWORKS_DIR/ruvo, beside the program (an installed\n"
    "      package's share/zve-face/ruvo/, a build's networks/ruvo/) and in\n"
    "      /usr/share/zve-face/ruvo/. Safe to run again: the people are kept, and so is\n"
    "      a file put in ruvo/ in place of a link. A folder that is neither empty nor a\n"
    "      working folder is refused.\n";

std::string fileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The three files a working folder's ruvo/ holds.
std::vector<std::string> networkFiles() {
  return {fileName(kEmbeddingModel), fileName(kFcWeightFile), fileName(kFcBiasFile)};
}

std::string programDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  const std::string exe(path);
  return exe.substr(0, exe.find_last_of('/'));
}

// The folders searched, in order, when --networks is not given.
std::vector<std::string> candidates() {
  std::vector<std::string> dirs;
  if (const char* d = std::getenv("ZVE_FACE_DATA_DIR"); d && *d) dirs.emplace_back(d);
  if (const char* d = std::getenv("ZVE_NETWORKS_DIR"); d && *d) dirs.push_back(std::string(d) + "/ruvo");
  const std::string bin = programDir();
  if (!bin.empty()) {
    dirs.push_back(bin + "/../share/zve-face/ruvo");
    dirs.push_back(bin + "/../networks/ruvo");
    dirs.push_back(bin + "/../packaging/networks/ruvo");
  }
  dirs.emplace_back("/usr/share/zve-face/ruvo");
  return dirs;
}

bool holdsNetworks(const std::string& dir) {
  for (const std::string& f : networkFiles()) {
    if (!isFile(dir + "/" + f)) return false;
  }
  return true;
}

std::string absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) throw HostError(path + ": " + std::strerror(errno));
  return resolved;
}

std::string findNetworks(const std::string& given) {
  if (!given.empty()) {
    for (const std::string& f : networkFiles()) {
      if (!isFile(given + "/" + f)) throw HostError("--networks " + given + " lacks " + f);
    }
    return absolute(given);
  }
  for (const std::string& dir : candidates()) {
    if (holdsNetworks(dir)) return absolute(dir);
  }
  std::string tried;
  for (const std::string& dir : candidates()) tried += "\n  " + dir;
  throw HostError("no folder holds " + networkFiles()[0] + ", " + networkFiles()[1] + " and " + networkFiles()[2] +
                  " (install zve-face-networks, build them with scripts/make_networks.sh, or give --networks); "
                  "looked in:" +
                  tried);
}

// Whether dir has anything in it; throws when it cannot be listed.
bool hasEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) throw HostError(dir + ": cannot be read: " + std::strerror(errno));
  bool any = false;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") any = true;
  }
  closedir(d);
  return any;
}

// target linked from path: a link already there is replaced in one step (a
// new link beside it renamed over it).
void link(const std::string& target, const std::string& path) {
  const std::string aside = path + ".init";
  unlink(aside.c_str());
  if (symlink(target.c_str(), aside.c_str()) != 0 || rename(aside.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    unlink(aside.c_str());
    throw HostError("cannot link " + path + " to " + target + ": " + why);
  }
}

int cmdInit(int argc, char** argv, int first) {
  std::string networks;
  std::vector<std::string> dirs;
  CLI::App app{"", "zve-face init"};
  setUpCommand(app, kInitUsage);
  app.add_option("--networks", networks, "the folder holding the three files (default: searched, as above)")
      ->type_name("FOLDER");
  app.add_option("DIR", dirs, "the working folder (default: the current folder)");
  if (!parseCommand(app, argc, argv, first)) return 0;
  if (dirs.size() > 1) throw UsageError("init takes one DIR");
  const std::string dir = dirs.empty() ? "." : dirs[0];
  if (dir.empty()) throw UsageError("DIR must not be empty");

  const std::string source = findNetworks(networks);
  const std::string ruvo = dir + "/ruvo";
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw HostError(dir + " exists and is not a folder");
    if (!isDir(ruvo) && hasEntries(dir)) {
      throw HostError(dir + " is not empty and not a working folder (it has no ruvo/): give a new or empty folder");
    }
  }
  makeDirs(ruvo + "/omz_data");
  int linked = 0;
  for (const std::string& f : networkFiles()) {
    const std::string path = ruvo + "/" + f;
    struct stat lst {};
    if (lstat(path.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode)) {
      std::cout << "keeping " << path << " (a file, not a link to " << source << "/" << f << ")\n";
      continue;
    }
    link(source + "/" + f, path);
    ++linked;
  }
  std::cout << dir << " is a working folder: " << linked << " of " << networkFiles().size()
            << " files of ruvo/ linked to " << source << "/\n";
  for (const char* model : kDetectionModels) {
    if (!isFile(model)) {
      std::cout << "note: " << model << " is missing; detection needs the seven networks there (the "
                << "zve-face-networks package, or scripts/make_networks.sh)\n";
      break;
    }
  }
  std::cout << "next: " << (dir == "." ? "" : "cd " + dir + " && ") << "zve-face enrol LABEL NAME PICTURE..."
            << std::endl;
  return 0;
}

}  // namespace

const CommandEntry kInitEntry({"init", "", "[--networks FOLDER] [DIR]",
                               "makes DIR (default: here) a working folder, ruvo/ linked to the networks", cmdInit, 5});

}  // namespace zvecli
