// zve-face people: the enrolled people of the working folder on the command
// line, and the gallery bundle that carries them to another board.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/commands.h"
#include "base/common.h"
#include "output/face_json.h"
#include "base/options.h"
#include "cli/people.h"
#include "host/people.h"
#include "site/gallery.h"
#include "site/seal.h"

using namespace zvehost;

namespace zvecli {

const char* const kPeopleUsage =
    "  zve-face people list [--json]\n"
    "  zve-face people rename LABEL NAME\n"
    "  zve-face people remove LABEL\n"
    "  zve-face people export [--key FILE] FILE            (- for standard output)\n"
    "  zve-face people import [--key FILE] [--replace] [--new-labels] FILE   (- for standard input)\n"
    "      the enrolled people: list, rename, remove (the model is retrained), and the\n"
    "      gallery bundle (ids, labels, names, embeddings, change times, removals, the\n"
    "      networks' checksums and the crop) that another board with the same networks\n"
    "      imports; import merges, following renames and removals (--replace: the\n"
    "      bundle's people only, to start over), and refuses a new person under a label\n"
    "      that is someone else's here unless --new-labels; --key FILE seals the bundle\n"
    "      with the site's key (see docs/site.md)\n";

namespace {

int labelArgument(const std::string& text) {
  int label = 0;
  if (!parseLabel(text, label)) throw UsageError("LABEL is a whole number >= 0, not '" + text + "'");
  return label;
}

[[noreturn]] void tooLarge(const std::string& path) {
  throw zvesite::BundleError(path + ": more than a bundle may be (" + std::to_string(zvesite::kBundleLimit >> 20) +
                             " MiB, or its sealed size); nothing imported");
}

// The whole bundle, refused as soon as it passes the limit (a sealed one
// may be a third larger). Only a regular file or standard input: a device
// or a FIFO is refused at once, before anything is read.
std::string readBundle(const std::string& path) {
  const size_t limit = zvesite::sealedSize(zvesite::kBundleLimit);
  std::string text;
  std::vector<char> buffer(1 << 16);
  if (path == "-") {
    while (std::cin.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || std::cin.gcount() > 0) {
      text.append(buffer.data(), static_cast<size_t>(std::cin.gcount()));
      if (text.size() > limit) tooLarge("the bundle on standard input");
    }
    return text;
  }
  // O_NONBLOCK: opening a FIFO without a writer does not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw HostError(path + ": cannot read the bundle (" + std::strerror(errno) + ")");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw zvesite::BundleError(path +
                               ": not a regular file (a bundle is a file, or - for standard input); "
                               "nothing imported");
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    tooLarge(path);
  }
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw HostError(path + ": cannot read the bundle (" + std::strerror(error) + ")");
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      tooLarge(path);
    }
  }
  ::close(fd);
  return text;
}

// Writes the bundle through a new file beside path, synced and renamed over
// it: never through a symbolic link planted at path, and never half
// written. The bundle holds biometric data: readable by its owner only.
void writeBundle(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      throw HostError(path + ": a symbolic link; not followed (remove it, or export to another name)");
    }
    if (!S_ISREG(st.st_mode)) throw HostError(path + ": not a regular file; nothing written");
  }
  const size_t slash = path.rfind('/');
  std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".zve-face-" +
                          (slash == std::string::npos ? path : path.substr(slash + 1)) + ".XXXXXX";
  const int fd = ::mkstemp(&temporary[0]);
  if (fd < 0) throw HostError(path + ": cannot write (" + std::strerror(errno) + ")");
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int error = errno;
  ok = ::close(fd) == 0 && ok;
  // rename replaces a link that appeared meanwhile; it never follows it.
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int why = ok ? errno : error;
    ::unlink(temporary.c_str());
    throw HostError(path + ": cannot write (" + std::strerror(why) + ")");
  }
}

int list(bool asJson) {
  const std::vector<Person> people = listPeople();
  if (asJson) {
    for (const Person& p : people) {
      std::cout << "{\"label\": " << p.label << ", \"name\": " << zveout::quoted(p.name)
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

struct Flags {
  bool asJson = false, replace = false, newLabels = false;
  std::string key;
};

int run(const std::vector<std::string>& args, const Flags& flags);

}  // namespace

int cmdPeople(int argc, char** argv, int first) {
  std::vector<std::string> args;
  Flags flags;
  CLI::App app{"", "zve-face people"};
  setUpCommand(app, kPeopleUsage);
  addPeopleLimit(app);
  app.add_flag("--json", flags.asJson, "list: one JSON line per person");
  app.add_flag("--replace", flags.replace, "import: the folder's people become the bundle's (starting over)");
  app.add_flag("--new-labels", flags.newLabels, "import: a new person whose label is taken here gets a new label");
  app.add_option("--key", flags.key, "export, import: the bundle sealed with the site's key in FILE")
      ->type_name("FILE");
  app.add_option("ACTION", args, "list, rename LABEL NAME, remove LABEL, export FILE or import FILE");
  if (!parseCommand(app, argc, argv, first)) return 0;
  try {
    return run(args, flags);
  } catch (const UsageError& e) {
    throw UsageError(e.what(), e.help().empty() ? app.help() : e.help());
  }
}

namespace {

int run(const std::vector<std::string>& args, const Flags& flags) {
  const bool asJson = flags.asJson, replace = flags.replace, newLabels = flags.newLabels;
  if (args.empty()) throw UsageError("people needs list, rename, remove, export or import");
  const std::string what = args[0];
  const auto want = [&](size_t n, const char* form) {
    if (args.size() != n + 1) throw UsageError(std::string("usage: zve-face people ") + form);
  };
  if ((asJson && what != "list") || ((replace || newLabels) && what != "import")) {
    throw UsageError("--json is for people list, --replace and --new-labels for people import");
  }
  if (!flags.key.empty() && what != "export" && what != "import") {
    throw UsageError("--key is for people export and people import");
  }
  const auto key = [&] { return zvesite::readSiteKey(flags.key, "--key"); };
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
    want(1, "export [--key FILE] FILE");
    const zvesite::Gallery g = zvesite::readGallery();
    std::string bundle = zvesite::bundleText(g);
    if (!flags.key.empty()) bundle = zvesite::seal(bundle, key(), zvesite::kFileContext);
    if (args[1] == "-") {
      std::cout << bundle;
    } else {
      writeBundle(args[1], bundle);
    }
    std::cerr << "zve-face: exported " << g.people.size() << (g.people.size() == 1 ? " person" : " people")
              << (flags.key.empty() ? "" : ", sealed,") << (args[1] == "-" ? std::string() : " to " + args[1]) << "\n";
    return 0;
  }
  if (what == "import") {
    want(1, "import [--key FILE] [--replace] [--new-labels] FILE");
    const std::string name = args[1] == "-" ? std::string("the bundle on standard input") : args[1];
    std::string text = readBundle(args[1]);
    if (!flags.key.empty()) {
      // Nothing of it is parsed before it authenticates.
      text = zvesite::unseal(text, key(), zvesite::kFileContext, name);
    } else if (zvesite::isSealed(text)) {
      throw zvesite::BundleError(name + ": a sealed bundle: give the site's key with --key FILE; nothing imported");
    } else if (text.size() > zvesite::kBundleLimit) {
      tooLarge(name);
    }
    const zvesite::Gallery bundle = zvesite::parseBundle(text, name);
    zvesite::ImportOptions options;
    options.replace = replace;
    options.newLabels = newLabels;
    const zvesite::ImportResult r = zvesite::importGallery(bundle, options);
    for (const auto& [from, to] : r.relabelled) {
      std::cout << "label " << from << " of the bundle is label " << to << " here\n";
    }
    for (const std::string& rename : r.renamed) std::cout << "renamed " << rename << "\n";
    if (!r.changed) {
      std::cout << "nothing to change: the folder already holds the bundle's people\n";
    } else {
      std::cout << "imported: " << r.added << " added, " << r.updated << " updated, " << r.removed << " removed";
      if (r.rejections > 0) std::cout << ", " << r.rejections << (r.rejections == 1 ? " rejection" : " rejections");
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
