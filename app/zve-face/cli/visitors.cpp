// zve-face visitors and zve-face sightings: who came by, on the command
// line (the store is host/visitors.h), and the measure of how well unknown
// faces are grouped by person on folders of pictures.
#include "cli/visitors.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/commands.h"
#include "base/common.h"
#include "output/face_json.h"
#include "base/options.h"
#include "base/pictures.h"
#include "host/detector.h"
#include "host/embedder.h"
#include "host/frame.h"
#include "host/people.h"
#include "host/pipeline.h"
#include "host/thresholds.h"
#include "host/sightings.h"
#include "host/visitors.h"

using namespace zvehost;

namespace zvecli {

const char* const kVisitorsUsage =
    "  zve-face visitors list [--json]\n"
    "  zve-face visitors name ID NAME [--label N]\n"
    "  zve-face visitors add ID LABEL\n"
    "  zve-face visitors ignore ID\n"
    "  zve-face visitors forget ID|--all\n"
    "  zve-face sightings list [--json]\n"
    "  zve-face sightings reject ID\n"
    "  zve-face sightings forget ID\n"
    "      unknown faces kept by watch --visitors and serve, grouped by person: name a\n"
    "      group (a new person enrolled from its sightings) or add it to an enrolled one,\n"
    "      ignore it (a poster: never reported again) or forget it (pictures deleted);\n"
    "      'sightings reject' says a named sighting was not that person, so that faces\n"
    "      more like it than like the person are not given that name (docs/visitors.md)\n"
    "  zve-face visitors measure [--per-sighting N] DIR\n"
    "      how often one person lands in two groups and two people in one, on DIR's\n"
    "      folders of pictures (one folder per person)\n";

namespace {

std::string timeText(long long t) {
  const std::time_t at = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

long long idArgument(const std::string& text, const char* what) {
  int id = 0;
  if (!parseLabel(text, id) || id <= 0)
    throw UsageError(std::string(what) + " is a whole number > 0, not '" + text + "'");
  return id;
}

// Bounds for a store the command opens: with --keep-visitors the retention is
// applied, without it nothing is dropped (the recorder applies its own).
VisitorStore openStore(long long keepDays) {
  VisitorBounds bounds;
  bounds.expireOnOpen = keepDays >= 0;
  if (keepDays >= 0) bounds.keepDays = static_cast<int>(keepDays);
  VisitorStore store(bounds, workingThresholds().similarity);
  for (const std::string& note : store.notes()) std::cerr << "zve-face: " << note << "\n";
  return store;
}

std::string camerasText(const std::set<std::string>& cameras) {
  std::string out;
  for (const std::string& c : cameras) out += (out.empty() ? "" : ",") + c;
  return out;
}

std::string groupJson(const VisitorGroup& g) {
  std::ostringstream out;
  out << "{\"id\":" << g.id << ",\"sightings\":" << g.sightings.size() << ",\"first\":" << g.first
      << ",\"last\":" << g.last << ",\"ignored\":" << (g.ignored ? "true" : "false") << ",\"cameras\":[";
  bool firstCamera = true;
  for (const std::string& c : g.cameras) {
    out << (firstCamera ? "" : ",") << zveout::quoted(c);
    firstCamera = false;
  }
  out << "],\"ids\":[";
  for (size_t i = 0; i < g.sightings.size(); ++i) out << (i ? "," : "") << g.sightings[i];
  out << "]}";
  return out.str();
}

std::string sightingJson(const Sighting& s) {
  std::ostringstream out;
  out << "{\"id\":" << s.id << ",\"camera\":" << zveout::quoted(s.camera) << ",\"first\":" << s.first
      << ",\"last\":" << s.last << ",\"known\":" << (s.known ? "true" : "false") << ",\"label\":" << s.label
      << ",\"name\":" << zveout::quoted(s.name) << ",\"similarity\":" << s.similarity << ",\"group\":" << s.group
      << ",\"crop\":" << (s.crop.empty() ? "false" : "true") << ",\"rejected\":" << (s.rejected ? "true" : "false")
      << "}";
  return out.str();
}

// The crops' augmentation with networks loaded when it is first needed.
VisitorAugment augment() {
  return [](const std::vector<Embedding>& plain, const std::vector<std::string>& crops) {
    Detector detector;
    Embedder embedder;
    return cropAugment(detector, embedder, chosenCrop(false, false))(plain, crops);
  };
}

int listGroups(VisitorStore& store, bool asJson) {
  const std::vector<VisitorGroup> groups = store.groups();
  for (const VisitorGroup& g : groups) {
    if (asJson) {
      std::cout << groupJson(g) << "\n";
    } else {
      std::cout << "visitor " << g.id << ": " << g.sightings.size()
                << (g.sightings.size() == 1 ? " sighting" : " sightings") << ", first seen " << timeText(g.first)
                << ", last seen " << timeText(g.last) << ", cameras " << camerasText(g.cameras)
                << (g.ignored ? " (ignored)" : "") << "\n";
    }
  }
  if (!asJson && groups.empty()) std::cout << "no visitors kept\n";
  return 0;
}

int listSightings(VisitorStore& store, bool asJson) {
  const std::vector<Sighting> sightings = store.sightings();
  for (const Sighting& s : sightings) {
    if (asJson) {
      std::cout << sightingJson(s) << "\n";
      continue;
    }
    std::cout << "sighting " << s.id << ": " << timeText(s.first) << " to " << timeText(s.last) << ", camera "
              << s.camera << ", ";
    if (s.known) {
      std::cout << s.name << " (label " << s.label << ", similarity " << std::setprecision(3) << s.similarity << ")"
                << (s.rejected ? ", rejected: not this person" : "");
    } else {
      std::cout << "unknown, visitor " << s.group;
      if (s.label >= 0)
        std::cout << " (nearest " << s.name << ", similarity " << std::setprecision(3) << s.similarity << ")";
    }
    std::cout << "\n";
  }
  if (!asJson && sightings.empty()) std::cout << "no sightings kept\n";
  return 0;
}

// DIR's folders are people: each one's pictures, in name order.
std::map<std::string, std::vector<std::string>> peopleIn(const std::string& dir) {
  std::map<std::string, std::vector<std::string>> people;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw HostError(dir + ": cannot read the folder");
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    std::vector<std::string> pictures = picturesOf({dir + "/" + name});
    std::sort(pictures.begin(), pictures.end());
    if (!pictures.empty()) people[name] = pictures;
  }
  if (people.empty()) throw HostError(dir + " holds no folder of pictures");
  return people;
}

struct Seen {
  std::string person;
  std::vector<Embedding> faces;
};
using SeenByPerson = std::map<std::string, std::vector<Seen>>;

// Each person's pictures as sightings of up to perSighting faces (at least
// two sightings for a person of two pictures or more).
SeenByPerson sightingsOf(const std::map<std::string, std::vector<std::string>>& people, long long perSighting) {
  Detector detector;
  Embedder embedder;
  const CropMode crop = chosenCrop(false, false);
  SeenByPerson sightings;
  for (const auto& [person, pictures] : people) {
    const size_t per = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(perSighting), pictures.size() / 2));
    std::vector<Embedding> faces;
    for (size_t i = 0; i < pictures.size(); ++i) {
      try {
        const cv::Mat picture = loadPicture(pictures[i]);
        const std::vector<Face> found = detector.detect(picture);
        const Face* face = largestFace(found);
        if (face != nullptr) faces.push_back(embedder.embed(picture, *face, crop));
      } catch (const HostError& e) {
        fail(e.what());
      }
      if (faces.size() == per || (i + 1 == pictures.size() && !faces.empty())) {
        sightings[person].push_back({person, faces});
        faces.clear();
      }
    }
  }
  return sightings;
}

// Sighting id -> its group and its person.
struct Grouped {
  std::map<long long, long long> groupOf;
  std::map<long long, std::string> personOf;
};

// The sightings given to the grouping in turn: each person's first
// sighting, then each one's second, ...
Grouped groupInTurn(const SeenByPerson& sightings, double threshold) {
  VisitorGrouping grouping(threshold);
  Grouped out;
  long long id = 0, nextGroup = 1;
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (const auto& [person, list] : sightings) {
      if (round >= list.size()) continue;
      any = true;
      const VisitorGrouping::Match m = grouping.match(meanEmbedding(list[round].faces));
      const long long group = m.group > 0 ? m.group : nextGroup++;
      std::vector<Embedding> kept;
      for (size_t i : spreadEvenly(list[round].faces.size(), kSightingEmbeddings)) {
        kept.push_back(unitLength(list[round].faces[i]));
      }
      grouping.add(++id, group, kept);
      for (long long other : m.others) {
        grouping.regroup(other, group);
        for (auto& [s, g] : out.groupOf) {
          if (g == other) g = group;
        }
      }
      out.groupOf[id] = group;
      out.personOf[id] = person;
    }
    if (!any) break;
  }
  return out;
}

// The table of people; returns the people seen more than once and, of
// them, those split over two groups or more.
std::pair<int, int> printPeople(const std::map<std::string, std::vector<std::string>>& people,
                                const SeenByPerson& sightings, Grouped& grouped) {
  std::cout << "| person | pictures | sightings | groups | sightings outside the person's main group |\n"
               "|---|---|---|---|---|\n";
  int split = 0, several = 0;
  for (const auto& [person, list] : sightings) {
    std::map<long long, int> count;
    for (const auto& [s, p] : grouped.personOf) {
      if (p == person) ++count[grouped.groupOf[s]];
    }
    int main = 0, total = 0;
    for (const auto& [g, n] : count) {
      main = std::max(main, n);
      total += n;
    }
    if (list.size() > 1) {
      ++several;
      if (count.size() > 1) ++split;
    }
    std::cout << "| " << person << " | " << people.at(person).size() << " | " << list.size() << " | " << count.size()
              << " | " << total - main << " |\n";
  }
  return {several, split};
}

// The pairs of sightings: of one person in different groups, of two people
// in one group, printed.
void printPairs(Grouped& grouped) {
  long long samePairs = 0, sameApart = 0, otherPairs = 0, otherTogether = 0;
  for (auto a = grouped.personOf.begin(); a != grouped.personOf.end(); ++a) {
    for (auto b = std::next(a); b != grouped.personOf.end(); ++b) {
      const bool same = a->second == b->second, together = grouped.groupOf[a->first] == grouped.groupOf[b->first];
      if (same) {
        ++samePairs;
        sameApart += together ? 0 : 1;
      } else {
        ++otherPairs;
        otherTogether += together ? 1 : 0;
      }
    }
  }
  std::cout << "pairs of one person's sightings in different groups: " << sameApart << " of " << samePairs << "\n"
            << "pairs of two people's sightings in one group: " << otherTogether << " of " << otherPairs << "\n";
}

// The measure: DIR's folders are people; each person's pictures, in name
// order, become sightings of up to perSighting pictures (at least two
// sightings for a person of two pictures or more), given to the grouping in
// turn, person after person. Nothing is written.
int measure(const std::string& dir, long long perSighting) {
  const std::map<std::string, std::vector<std::string>> people = peopleIn(dir);
  const SeenByPerson sightings = sightingsOf(people, perSighting);
  const double threshold = workingThresholds().similarity;
  Grouped grouped = groupInTurn(sightings, threshold);
  std::map<long long, std::set<std::string>> groupPeople;
  for (const auto& [s, g] : grouped.groupOf) groupPeople[g].insert(grouped.personOf[s]);
  std::cout << "grouped at similarity " << threshold << ", up to " << perSighting << " pictures a sighting\n";
  const auto [several, split] = printPeople(people, sightings, grouped);
  int mixed = 0;
  for (const auto& [g, who] : groupPeople) {
    if (who.size() < 2) continue;
    ++mixed;
    std::cout << "one group holds:";
    for (const std::string& p : who) std::cout << " " << p;
    std::cout << "\n";
  }
  for (const auto& [person, pictures] : people) {
    if (sightings.count(person) == 0) std::cout << person << ": no face found in its pictures\n";
  }
  std::cout << std::setprecision(3) << "people seen more than once in two groups or more: " << split << " of "
            << several << "\n"
            << "groups holding two people or more: " << mixed << " of " << groupPeople.size() << "\n";
  printPairs(grouped);
  return 0;
}

// The command's words and options, once parsed.
struct VisitorsCall {
  std::vector<std::string> args;
  bool asJson = false, all = false;
  long long label = -1, keepDays = -1, perSighting = 3;
  std::string command, help;
  // Throws UsageError unless the action has n words after it.
  void want(size_t n, const char* form) const {
    if (args.size() != n + 1) throw UsageError("usage: zve-face " + command + " " + form, help);
  }
};

int runSightings(const VisitorsCall& c) {
  const std::string& what = c.args[0];
  if (what == "list") {
    c.want(0, "list [--json]");
    VisitorStore store = openStore(c.keepDays);
    return listSightings(store, c.asJson);
  }
  if (what != "reject" && what != "forget") throw UsageError("sightings needs list, reject or forget", c.help);
  c.want(1, what == "reject" ? "reject ID" : "forget ID");
  const long long id = idArgument(c.args[1], "ID");
  VisitorStore store = openStore(c.keepDays);
  if (what == "reject") {
    const std::optional<Sighting> s = store.sighting(id);
    store.reject(id);
    std::cout << "sighting " << id << " was not " << s->name << " (label " << s->label
              << "): faces more like it than like " << s->name << " are no longer given that name\n";
  } else {
    store.forgetSighting(id);
    std::cout << "sighting " << id << " forgotten, its picture deleted\n";
  }
  return 0;
}

// visitors name and add: the group enrolled.
int runNaming(const VisitorsCall& c) {
  const std::string& what = c.args[0];
  c.want(2, what == "name" ? "name ID NAME [--label N]" : "add ID LABEL");
  const long long id = idArgument(c.args[1], "ID");
  if (what == "name") {
    VisitorStore store = openStore(c.keepDays);
    const int enrolled = nameVisitor(
        store, id, c.args[2], c.label >= 0 ? std::optional<int>(static_cast<int>(c.label)) : std::nullopt, augment());
    std::cout << "visitor " << id << " enrolled as " << trimmedName(c.args[2]) << " (label " << enrolled << ")\n";
    return 0;
  }
  int to = 0;
  if (!parseLabel(c.args[2], to)) throw UsageError("LABEL is a whole number >= 0, not '" + c.args[2] + "'");
  VisitorStore store = openStore(c.keepDays);
  addVisitor(store, id, to, augment());
  std::cout << "visitor " << id << " added to label " << to << "\n";
  return 0;
}

int runVisitors(const VisitorsCall& c) {
  const std::string& what = c.args[0];
  if (what == "measure") {
    c.want(1, "measure [--per-sighting N] DIR");
    return measure(c.args[1], c.perSighting);
  }
  if (what == "list") {
    c.want(0, "list [--json]");
    VisitorStore store = openStore(c.keepDays);
    return listGroups(store, c.asJson);
  }
  if (what == "forget" && c.all) {
    c.want(0, "forget ID|--all");
    VisitorStore store = openStore(c.keepDays);
    store.forgetAll();
    std::cout << "every visitor and sighting forgotten, their pictures deleted\n";
    return 0;
  }
  if (what == "name" || what == "add") return runNaming(c);
  if (what != "ignore" && what != "forget") {
    throw UsageError("visitors needs list, name, add, ignore, forget or measure", c.help);
  }
  c.want(1, what == "ignore" ? "ignore ID" : "forget ID|--all");
  const long long id = idArgument(c.args[1], "ID");
  VisitorStore store = openStore(c.keepDays);
  if (what == "ignore") {
    store.ignore(id);
    std::cout << "visitor " << id << " ignored: never reported again\n";
  } else {
    store.forgetGroup(id);
    std::cout << "visitor " << id << " forgotten, its pictures deleted\n";
  }
  return 0;
}

}  // namespace

int cmdVisitors(int argc, char** argv, int first, bool sightings) {
  VisitorsCall c;
  CLI::App app{"", sightings ? "zve-face sightings" : "zve-face visitors"};
  setUpCommand(app, kVisitorsUsage);
  app.add_flag("--json", c.asJson, "list: one JSON line each");
  app.add_flag("--all", c.all, "forget: every visitor and sighting");
  addWhole(app, "--label", c.label, 0, kMaxLabel, "name: the new person's label");
  addWhole(app, "--keep-visitors", c.keepDays, 0, 36500, "drop sightings older than DAYS first (0 keeps none)");
  addWhole(app, "--per-sighting", c.perSighting, 1, 100, "measure: pictures a sighting at most (default 3)");
  app.add_option("ACTION", c.args,
                 sightings ? "list, reject ID or forget ID" : "list, name, add, ignore, forget or measure");
  if (!parseCommand(app, argc, argv, first)) return 0;
  c.command = sightings ? "sightings" : "visitors";
  c.help = app.help();
  if (c.args.empty()) throw UsageError(c.command + " needs an action", c.help);
  const std::string& what = c.args[0];
  if (c.asJson && what != "list") throw UsageError("--json is for list", c.help);
  if (c.all && (sightings || what != "forget")) throw UsageError("--all is for visitors forget", c.help);
  if (c.label >= 0 && (sightings || what != "name")) throw UsageError("--label is for visitors name", c.help);
  return sightings ? runSightings(c) : runVisitors(c);
}

namespace {

int cmdVisitorGroups(int argc, char** argv, int first) { return cmdVisitors(argc, argv, first, false); }
int cmdSightings(int argc, char** argv, int first) { return cmdVisitors(argc, argv, first, true); }

}  // namespace

const CommandEntry kVisitorsEntry({"visitors", "", "list|name|add|ignore|forget|measure ...",
                                   "unknown faces kept by watch --visitors and serve, grouped by person",
                                   cmdVisitorGroups, 65});
const CommandEntry kSightingsEntry({"sightings", "", "list|reject|forget ...",
                                    "the sightings behind the visitors; 'reject': not this person", cmdSightings, 66});

}  // namespace zvecli
