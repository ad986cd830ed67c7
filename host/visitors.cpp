#include "host/visitors.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "host/folder.h"
#include "host/people.h"
#include "host/pipeline.h"
#include "lightened_zve.h"
#include "store/durable_file.h"

namespace zvehost {

const char* const kVisitorsDir = "./ruvo/omz_data/visitors";
const char* const kRejectionsFile = "./ruvo/omz_data/visitors/rejections.txt";

namespace {

const char* const kLogName = "sightings.log";
const char* const kRejectionsName = "rejections.txt";

std::string inStore(const std::string& name) { return std::string(kVisitorsDir) + "/" + name; }

std::string errorText(const std::string& what, const std::string& path) {
  return path + ": " + what + ": " + std::strerror(errno);
}

uint32_t fnv1a(const void* data, size_t size, uint32_t h = 2166136261u) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Text fields: tab, line feed, carriage return and % written as %XX.
std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out.empty() ? "%" : out;  // a lone % stands for the empty string
}

std::string unescaped(const std::string& s) {
  if (s == "%") return "";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeEmbedding(const Embedding& e) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(e.data());
  const size_t n = sizeof(float) * e.size();  // 512: a multiple of 4, not of 3
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

bool decodeEmbedding(const std::string& s, Embedding& e) {
  std::string bytes;
  uint32_t v = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const char* at = std::strchr(kB64, c);
    if (at == nullptr || c == '\0') return false;
    v = (v << 6) | static_cast<uint32_t>(at - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  if (bytes.size() != sizeof(float) * e.size()) return false;
  std::memcpy(e.data(), bytes.data(), bytes.size());
  for (float x : e) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t next = line.find(sep, at);
    out.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return out;
}

// A record line: its fields and a checksum of them.
std::string sealed(const std::string& body) {
  char sum[16];
  std::snprintf(sum, sizeof sum, "\t#%08x", fnv1a(body.data(), body.size()));
  return body + sum + "\n";
}

bool unsealed(const std::string& line, std::string& body) {
  if (line.size() < 11 || line[line.size() - 10] != '\t' || line[line.size() - 9] != '#') return false;
  body = line.substr(0, line.size() - 10);
  char sum[16];
  std::snprintf(sum, sizeof sum, "%08x", fnv1a(body.data(), body.size()));
  return line.compare(line.size() - 8, 8, sum) == 0;
}

std::string sightingRecord(const Sighting& s) {
  std::ostringstream out;
  out << "S\t" << s.id << '\t' << escaped(s.camera) << '\t' << s.first << '\t' << s.last << '\t' << (s.known ? 1 : 0)
      << '\t' << s.label << '\t' << s.similarity << '\t' << s.group << '\t' << escaped(s.crop) << '\t' << s.cropBytes
      << '\t' << (s.rejected ? 1 : 0) << '\t' << escaped(s.name) << '\t';
  for (size_t i = 0; i < s.embeddings.size(); ++i) out << (i ? "," : "") << encodeEmbedding(s.embeddings[i]);
  return out.str();
}

long long toNumber(const std::string& s) {
  size_t used = 0;
  const long long v = std::stoll(s, &used);
  if (used != s.size()) throw std::invalid_argument(s);
  return v;
}

bool isCropName(const std::string& name) {
  return name.size() > 5 && name[0] == 's' && name.compare(name.size() - 4, 4, ".jpg") == 0;
}

// The sighting of a record's fields (sightingRecord's, split at tabs);
// throws for a malformed one. A crop that is not a crop name of the store
// is dropped.
Sighting sightingFromRecord(const std::vector<std::string>& f) {
  if (f.size() != 14) throw std::invalid_argument("fields");
  Sighting s;
  s.id = toNumber(f[1]);
  s.camera = unescaped(f[2]);
  s.first = toNumber(f[3]);
  s.last = toNumber(f[4]);
  s.known = f[5] == "1";
  s.label = static_cast<int>(toNumber(f[6]));
  s.similarity = std::stod(f[7]);
  s.group = toNumber(f[8]);
  s.crop = unescaped(f[9]);
  s.cropBytes = toNumber(f[10]);
  s.rejected = f[11] == "1";
  s.name = unescaped(f[12]);
  for (const std::string& text : split(f[13], ',')) {
    Embedding e;
    if (!decodeEmbedding(text, e)) throw std::invalid_argument("embedding");
    s.embeddings.push_back(e);
  }
  if (s.id <= 0 || s.embeddings.empty() || s.embeddings.size() > kSightingEmbeddings) {
    throw std::invalid_argument("sighting");
  }
  if (!s.crop.empty() && (!isCropName(s.crop) || s.crop.find('/') != std::string::npos)) s.crop.clear();
  return s;
}

void syncAppend(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw HostError(errorText("cannot open", path));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = errorText("cannot write", path);
      // A part of the line written stays an unfinished line: cut it off.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && done > 0) {
        const int ignored = ::ftruncate(fd, st.st_size - static_cast<off_t>(done));
        (void)ignored;
      }
      ::close(fd);
      throw HostError(why);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = errorText("cannot sync", path);
    ::close(fd);
    throw HostError(why);
  }
  ::close(fd);
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Sets each sighting's rejected from the rejection file.
void markRejected(std::vector<Sighting>& sightings);

long long nowOr(long long now) { return now > 0 ? now : static_cast<long long>(std::time(nullptr)); }

}  // namespace

Embedding unitLength(const Embedding& e) {
  double sum = 0;
  for (float x : e) sum += static_cast<double>(x) * x;
  if (!(sum > 0) || !std::isfinite(sum)) return Embedding{};
  Embedding out = e;
  const double inv = 1.0 / std::sqrt(sum);
  for (float& x : out) x = static_cast<float>(x * inv);
  return out;
}

Embedding meanEmbedding(const std::vector<Embedding>& embeddings) {
  Embedding sum{};
  for (const Embedding& e : embeddings) {
    const Embedding u = unitLength(e);
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += u[i];
  }
  return unitLength(sum);
}

double bestSimilarity(const Embedding& probe, const std::vector<Embedding>& embeddings) {
  double best = -1.0;
  for (const Embedding& e : embeddings) {
    double s = 0;
    for (size_t i = 0; i < e.size(); ++i) s += static_cast<double>(probe[i]) * e[i];
    best = std::max(best, s);
  }
  return std::min(best, 1.0);
}

// ---- grouping

VisitorGrouping::Match VisitorGrouping::match(const Embedding& probe) const {
  Match m;
  // The best score per kept sighting's group; eight partial sums a row so
  // that the scan vectorises.
  std::map<long long, double> reached;
  const size_t rows = owners_.size();
  const float* row = flat_.data();
  long long bestSighting = 0;
  for (size_t r = 0; r < rows; ++r, row += 128) {
    float part[8] = {};
    for (size_t i = 0; i < 128; i += 8) {
      for (size_t k = 0; k < 8; ++k) part[k] += probe[i + k] * row[i + k];
    }
    const double s = (static_cast<double>(part[0]) + part[1] + part[2] + part[3]) +
                     (static_cast<double>(part[4]) + part[5] + part[6] + part[7]);
    if (s < threshold_) continue;
    if (s > m.similarity) {
      m.similarity = s;
      bestSighting = owners_[r];
    }
    const long long g = groupOf_.at(owners_[r]);
    double& best = reached[g];
    best = std::max(best, s);
  }
  if (bestSighting == 0) return m;
  m.group = groupOf_.at(bestSighting);
  for (const auto& [g, s] : reached) {
    if (g != m.group) m.others.push_back(g);
  }
  return m;
}

void VisitorGrouping::add(long long sighting, long long group, const std::vector<Embedding>& embeddings) {
  groupOf_[sighting] = group;
  for (const Embedding& e : embeddings) {
    flat_.insert(flat_.end(), e.begin(), e.end());
    owners_.push_back(sighting);
  }
}

void VisitorGrouping::remove(long long sighting) {
  if (groupOf_.erase(sighting) == 0) return;
  size_t kept = 0;
  for (size_t r = 0; r < owners_.size(); ++r) {
    if (owners_[r] == sighting) continue;
    if (kept != r) {
      std::copy(flat_.begin() + static_cast<long>(r * 128), flat_.begin() + static_cast<long>(r * 128 + 128),
                flat_.begin() + static_cast<long>(kept * 128));
      owners_[kept] = owners_[r];
    }
    ++kept;
  }
  owners_.resize(kept);
  flat_.resize(kept * 128);
}

void VisitorGrouping::regroup(long long from, long long to) {
  for (auto& [s, g] : groupOf_) {
    if (g == from) g = to;
  }
}

void VisitorGrouping::clear() {
  flat_.clear();
  owners_.clear();
  groupOf_.clear();
}

// ---- the store

// The store's lock, and the log read up to date under it.
class VisitorStore::Locked {
 public:
  // wait false: when another holds the lock, gives up at once (held() false).
  explicit Locked(VisitorStore& store, bool wait = true) {
    ensureDataDir();
    if (::mkdir(kVisitorsDir, 0755) != 0 && errno != EEXIST) throw HostError(errorText("cannot create", kVisitorsDir));
    const std::string path = inStore(".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw HostError(errorText("cannot open the visitors' lock", path));
    while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (!wait && errno == EWOULDBLOCK) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      const std::string why = errorText("cannot take the visitors' lock", path);
      ::close(fd_);
      throw HostError(why);
    }
    // Another process may have written since: read again when the log is
    // not the one read last.
    struct stat st {};
    const bool present = ::stat(inStore(kLogName).c_str(), &st) == 0;
    const long long ino = present ? static_cast<long long>(st.st_ino) : -1;
    const long long size = present ? static_cast<long long>(st.st_size) : 0;
    if (ino != store.logIno_ || size != store.logBytes_) {
      try {
        store.load();
      } catch (...) {
        ::close(fd_);
        throw;
      }
    }
  }
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  int fd_ = -1;
};

VisitorStore::VisitorStore(VisitorBounds bounds, double threshold, long long now)
    : bounds_(bounds), grouping_(threshold) {
  logIno_ = -2;  // read at the first lock
  Locked lock(*this);
  if (bounds_.expireOnOpen) expireLocked(nowOr(now));
}

void VisitorStore::load() {
  sightings_.clear();
  groups_.clear();
  grouping_.clear();
  pending_.clear();
  notes_.clear();
  const std::string path = inStore(kLogName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    const long long cut = zve::DropPartialLastLine(fd);
    if (cut > 0) {
      if (::fsync(fd) != 0) notes_.push_back(errorText("cannot sync", path));
      notes_.push_back("cut " + std::to_string(cut) + " bytes of an unfinished record off " + path);
    }
    ::close(fd);
  } else if (errno != ENOENT) {
    throw HostError(errorText("cannot open", path));
  }
  std::ifstream in(path, std::ios::binary);
  std::string line;
  long long bad = 0;
  while (std::getline(in, line)) {
    std::string body;
    if (!unsealed(line, body)) {
      ++bad;
      continue;
    }
    try {
      apply(body);
    } catch (const std::exception&) {
      ++bad;
    }
  }
  if (bad > 0) notes_.push_back("skipped " + std::to_string(bad) + " damaged records of " + path);
  struct stat st {};
  const bool present = ::stat(path.c_str(), &st) == 0;
  logIno_ = present ? static_cast<long long>(st.st_ino) : -1;
  logBytes_ = present ? static_cast<long long>(st.st_size) : 0;
  // Crops no record names (a kill between a crop and its record, or between
  // a forget and the crop's removal), and temporary files.
  std::set<std::string> named;
  for (const auto& [id, s] : sightings_) named.insert(s.crop);
  if (DIR* dir = ::opendir(kVisitorsDir)) {
    std::vector<std::string> leftovers;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      // The rejections' own is the enrolment lock's to clean up: an import
      // may be writing it under that lock now.
      const bool temporary = name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0 &&
                             name != std::string(kRejectionsName) + ".new";
      if ((isCropName(name) && named.count(name) == 0) || temporary) leftovers.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : leftovers) {
      if (::unlink(inStore(name).c_str()) == 0) notes_.push_back("removed the leftover " + inStore(name));
    }
  }
  settlePending();
}

void VisitorStore::removeFromGroups(long long id) {
  auto s = sightings_.find(id);
  if (s == sightings_.end()) return;
  grouping_.remove(id);
  if (s->second.group == 0) return;
  auto g = groups_.find(s->second.group);
  if (g == groups_.end()) return;
  auto& list = g->second.sightings;
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
  if (list.empty()) groups_.erase(g);
}

// A sighting, as a record has it, into the state in memory: in its group,
// and in the grouping while the group is not named.
void VisitorStore::applySighting(const Sighting& s) {
  removeFromGroups(s.id);
  sightings_[s.id] = s;
  nextId_ = std::max(nextId_, s.id + 1);
  if (!s.known && s.group > 0) {
    VisitorGroup& g = groups_[s.group];
    g.id = s.group;
    g.sightings.push_back(s.id);
    nextGroup_ = std::max(nextGroup_, s.group + 1);
    if (g.namedLabel < 0) grouping_.add(s.id, s.group, s.embeddings);
  }
}

// The sightings of group from join group to (a merge record).
void VisitorStore::mergeGroup(long long from, long long to) {
  auto g = groups_.find(from);
  if (g == groups_.end() || from == to) return;
  VisitorGroup& into = groups_[to];
  into.id = to;
  for (long long id : g->second.sightings) {
    sightings_[id].group = to;
    into.sightings.push_back(id);
  }
  into.ignored = into.ignored || g->second.ignored;
  std::sort(into.sightings.begin(), into.sightings.end());
  groups_.erase(g);
  grouping_.regroup(from, to);
}

// A group and its sightings dropped from memory (a forget-group record).
void VisitorStore::dropGroup(long long group) {
  auto g = groups_.find(group);
  if (g == groups_.end()) return;
  const std::vector<long long> ids = g->second.sightings;
  for (long long id : ids) {
    removeFromGroups(id);
    sightings_.erase(id);
  }
}

// One record applied to the state in memory; throws for a malformed one.
void VisitorStore::apply(const std::string& body) {
  const std::vector<std::string> f = split(body, '\t');
  const std::string& kind = f.at(0);
  if (kind == "H") {
    nextId_ = std::max(nextId_, toNumber(f.at(1)));
    nextGroup_ = std::max(nextGroup_, toNumber(f.at(2)));
  } else if (kind == "S") {
    applySighting(sightingFromRecord(f));
  } else if (kind == "M") {
    const long long from = toNumber(f.at(1)), to = toNumber(f.at(2));
    mergeGroup(from, to);
  } else if (kind == "I") {
    auto g = groups_.find(toNumber(f.at(1)));
    if (g != groups_.end()) g->second.ignored = true;
  } else if (kind == "P") {
    pending_[toNumber(f.at(1))] = {static_cast<int>(toNumber(f.at(2))), static_cast<int>(toNumber(f.at(3)))};
  } else if (kind == "X") {
    pending_.erase(toNumber(f.at(1)));
  } else if (kind == "N") {
    pending_.erase(toNumber(f.at(1)));
    auto g = groups_.find(toNumber(f.at(1)));
    if (g == groups_.end()) return;
    g->second.namedLabel = static_cast<int>(toNumber(f.at(2)));
    for (long long id : g->second.sightings) grouping_.remove(id);
  } else if (kind == "FS") {
    const long long id = toNumber(f.at(1));
    removeFromGroups(id);
    sightings_.erase(id);
  } else if (kind == "FG") {
    dropGroup(toNumber(f.at(1)));
  } else if (kind == "FA") {
    sightings_.clear();
    groups_.clear();
    grouping_.clear();
  } else {
    throw std::invalid_argument("kind");
  }
}

void VisitorStore::append(const std::string& body) {
  const std::string line = sealed(body);
  syncAppend(inStore(kLogName), line);
  struct stat st {};
  if (::stat(inStore(kLogName).c_str(), &st) == 0) {
    logIno_ = static_cast<long long>(st.st_ino);
    logBytes_ = static_cast<long long>(st.st_size);
  }
  apply(body);
}

// The log rewritten with what is kept, all but drop; then their crops go.
void VisitorStore::compact(const std::set<long long>& drop) {
  std::vector<std::string> crops;
  for (long long id : drop) {
    auto s = sightings_.find(id);
    if (s == sightings_.end()) continue;
    if (!s->second.crop.empty()) crops.push_back(s->second.crop);
  }
  std::string text = sealed("H\t" + std::to_string(nextId_) + "\t" + std::to_string(nextGroup_));
  for (const auto& [id, s] : sightings_) {
    if (drop.count(id) == 0) text += sealed(sightingRecord(s));
  }
  for (const auto& [id, g] : groups_) {
    bool any = false;
    for (long long s : g.sightings) any = any || drop.count(s) == 0;
    if (!any) continue;
    if (g.ignored) text += sealed("I\t" + std::to_string(id));
    if (g.namedLabel >= 0) text += sealed("N\t" + std::to_string(id) + "\t" + std::to_string(g.namedLabel));
  }
  replaceFile(inStore(kLogName), text);
  for (long long id : drop) {
    removeFromGroups(id);
    sightings_.erase(id);
  }
  struct stat st {};
  if (::stat(inStore(kLogName).c_str(), &st) == 0) {
    logIno_ = static_cast<long long>(st.st_ino);
    logBytes_ = static_cast<long long>(st.st_size);
  }
  for (const std::string& crop : crops) ::unlink(inStore(crop).c_str());
  zve::SyncFolderOf(inStore(kLogName));
}

void VisitorStore::expireLocked(long long now) {
  lastExpiry_ = now;
  std::set<long long> drop;
  const long long oldest = now - static_cast<long long>(bounds_.keepDays) * 86400;
  long long kept = 0, bytes = logBytes_;
  for (const auto& [id, s] : sightings_) {
    if (bounds_.keepDays <= 0 || s.last < oldest) {
      drop.insert(id);
    } else {
      ++kept;
      bytes += s.cropBytes;
    }
  }
  // Beyond a bound the oldest go, down to nine tenths of it, so that the log
  // is not rewritten for every sighting that follows.
  if (kept > bounds_.maxSightings || bytes > bounds_.maxBytes) {
    std::vector<std::pair<long long, long long>> byAge;  // (last, id)
    for (const auto& [id, s] : sightings_) {
      if (drop.count(id) == 0) byAge.emplace_back(s.last, id);
    }
    std::sort(byAge.begin(), byAge.end());
    const long long countGoal = bounds_.maxSightings * 9 / 10, bytesGoal = bounds_.maxBytes * 9 / 10;
    for (const auto& [last, id] : byAge) {
      if (kept <= countGoal && bytes <= bytesGoal) break;
      const Sighting& s = sightings_.at(id);
      drop.insert(id);
      --kept;
      bytes -= s.cropBytes + static_cast<long long>(sightingRecord(s).size());
    }
  }
  if (!drop.empty()) compact(drop);
}

void VisitorStore::expire(long long now) {
  Locked lock(*this);
  expireLocked(nowOr(now));
}

SightingAdded VisitorStore::add(const NewSighting& in, long long now) {
  if (bounds_.keepDays <= 0) return {};
  if (in.embeddings.empty()) throw HostError("a sighting needs an embedding");
  Locked lock(*this);
  return addLocked(in, nowOr(now));
}

std::optional<SightingAdded> VisitorStore::tryAdd(const NewSighting& in, long long now) {
  if (bounds_.keepDays <= 0) return SightingAdded{};
  if (in.embeddings.empty()) throw HostError("a sighting needs an embedding");
  Locked lock(*this, false);
  if (!lock.held()) return std::nullopt;
  return addLocked(in, nowOr(now));
}

SightingAdded VisitorStore::addLocked(const NewSighting& in, long long now) {
  SightingAdded out;
  Sighting s;
  s.id = nextId_;
  s.camera = in.camera;
  s.first = in.first;
  s.last = std::max(in.first, in.last);
  s.known = in.known;
  s.label = in.label;
  s.name = in.name;
  s.similarity = in.similarity;
  for (size_t i : [&] {
         std::vector<size_t> chosen;
         const size_t n = in.embeddings.size(), w = kSightingEmbeddings;
         for (size_t k = 0; k < std::min(n, w); ++k) chosen.push_back(n <= w ? k : k * n / w);
         return chosen;
       }()) {
    s.embeddings.push_back(unitLength(in.embeddings[i]));
  }
  std::vector<long long> merge;
  if (!s.known) {
    const VisitorGrouping::Match m = grouping_.match(meanEmbedding(in.embeddings));
    if (m.group > 0) {
      s.group = m.group;
      merge = m.others;
    } else {
      s.group = nextGroup_;
      out.newGroup = true;
    }
  }
  if (!in.jpeg.empty()) {
    s.crop = "s" + std::to_string(s.id) + ".jpg";
    replaceFile(inStore(s.crop), in.jpeg);
    s.cropBytes = static_cast<long long>(in.jpeg.size());
  }
  try {
    if (out.newGroup) {
      // The group's number is taken with the record that starts it.
      nextGroup_ = s.group + 1;
    }
    append(sightingRecord(s));
  } catch (...) {
    if (!s.crop.empty()) ::unlink(inStore(s.crop).c_str());
    throw;
  }
  // Merges after the sighting: a kill between leaves groups that the next
  // sighting of the person merges.
  for (long long other : merge) {
    if (groups_.count(other) != 0 && groups_.count(s.group) != 0) {
      append("M\t" + std::to_string(other) + "\t" + std::to_string(s.group));
      out.merged.push_back(other);
    }
  }
  out.id = s.id;
  out.group = s.group;
  if (s.group > 0 && groups_.count(s.group) != 0) {
    out.ignored = groups_.at(s.group).ignored;
    out.groupSightings = static_cast<int>(groups_.at(s.group).sightings.size());
  }
  if (now - lastExpiry_ >= 600 || static_cast<long long>(sightings_.size()) > bounds_.maxSightings) {
    expireLocked(now);
  } else {
    long long bytes = logBytes_;
    for (const auto& [id, k] : sightings_) bytes += k.cropBytes;
    if (bytes > bounds_.maxBytes) expireLocked(now);
  }
  return out;
}

std::vector<Sighting> VisitorStore::sightings(size_t limit) {
  Locked lock(*this);
  std::vector<Sighting> out;
  for (auto it = sightings_.rbegin(); it != sightings_.rend() && out.size() < limit; ++it) out.push_back(it->second);
  markRejected(out);
  return out;
}

std::optional<Sighting> VisitorStore::sighting(long long id) {
  Locked lock(*this);
  auto s = sightings_.find(id);
  if (s == sightings_.end()) return std::nullopt;
  std::vector<Sighting> one{s->second};
  markRejected(one);
  return one[0];
}

namespace {
VisitorGroup summary(const VisitorGroup& g, const std::map<long long, Sighting>& sightings) {
  VisitorGroup out = g;
  out.first = out.last = 0;
  for (long long id : g.sightings) {
    const Sighting& s = sightings.at(id);
    if (out.first == 0 || s.first < out.first) out.first = s.first;
    out.last = std::max(out.last, s.last);
    out.cameras.insert(s.camera);
  }
  return out;
}
}  // namespace

std::vector<VisitorGroup> VisitorStore::groups() {
  Locked lock(*this);
  std::vector<VisitorGroup> out;
  for (const auto& [id, g] : groups_) {
    if (g.namedLabel < 0 && !g.sightings.empty()) out.push_back(summary(g, sightings_));
  }
  std::sort(out.begin(), out.end(), [](const VisitorGroup& a, const VisitorGroup& b) {
    return a.last != b.last ? a.last > b.last : a.id > b.id;
  });
  return out;
}

std::optional<VisitorGroup> VisitorStore::group(long long id) {
  Locked lock(*this);
  auto g = groups_.find(id);
  if (g == groups_.end() || g->second.sightings.empty()) return std::nullopt;
  return summary(g->second, sightings_);
}

namespace {
VisitorGroup& keptGroup(std::map<long long, VisitorGroup>& groups, long long id) {
  auto g = groups.find(id);
  if (g == groups.end() || g->second.sightings.empty()) {
    throw VisitorError("no visitor " + std::to_string(id) + " (never seen, expired or forgotten)");
  }
  return g->second;
}
}  // namespace

std::vector<Embedding> VisitorStore::groupEmbeddings(long long id, std::vector<std::string>* crops) {
  Locked lock(*this);
  const VisitorGroup& g = keptGroup(groups_, id);
  std::vector<Embedding> out;
  for (long long s : g.sightings) {
    const Sighting& k = sightings_.at(s);
    out.insert(out.end(), k.embeddings.begin(), k.embeddings.end());
    if (crops != nullptr && !k.crop.empty()) crops->push_back(inStore(k.crop));
  }
  return out;
}

int VisitorStore::name(long long id, const Prepare& prepare) {
  Locked lock(*this);
  const VisitorGroup& g = keptGroup(groups_, id);
  if (g.namedLabel >= 0) {
    throw VisitorConflict("visitor " + std::to_string(id) + " was named already (label " +
                          std::to_string(g.namedLabel) + ")");
  }
  std::vector<Embedding> embeddings;
  std::vector<std::string> crops;
  for (long long s : g.sightings) {
    const Sighting& k = sightings_.at(s);
    embeddings.insert(embeddings.end(), k.embeddings.begin(), k.embeddings.end());
    if (!k.crop.empty()) crops.push_back(inStore(k.crop));
  }
  const Enrolment plan = prepare(embeddings, crops);
  const std::string group = std::to_string(id), label = std::to_string(plan.label);
  append("P\t" + group + "\t" + label + "\t" + std::to_string(plan.before));
  try {
    enrolPerson(plan.label, plan.name, plan.samples);
  } catch (...) {
    try {
      append("X\t" + group);
    } catch (const std::exception&) {
      // Settled by the next opening.
    }
    throw;
  }
  append("N\t" + group + "\t" + label);
  return plan.label;
}

// A naming a killed process left under way: named when the enrolment went
// through (the label has more embeddings than before it), else undone.
void VisitorStore::settlePending() {
  if (pending_.empty()) return;
  std::map<int, int> counts;
  for (const Person& p : listPeople()) counts[p.label] = p.embeddings;
  const auto pending = pending_;
  for (const auto& [group, what] : pending) {
    const bool enrolled = counts[what.first] > what.second;
    append(enrolled ? "N\t" + std::to_string(group) + "\t" + std::to_string(what.first)
                    : "X\t" + std::to_string(group));
    notes_.push_back(std::string(enrolled ? "finished" : "undid") + " an unfinished naming of visitor " +
                     std::to_string(group));
  }
}

void VisitorStore::ignore(long long id) {
  Locked lock(*this);
  keptGroup(groups_, id);
  append("I\t" + std::to_string(id));
}

void VisitorStore::forgetGroup(long long id) {
  Locked lock(*this);
  const VisitorGroup& g = keptGroup(groups_, id);
  std::vector<std::string> crops;
  for (long long s : g.sightings) {
    if (!sightings_.at(s).crop.empty()) crops.push_back(sightings_.at(s).crop);
  }
  append("FG\t" + std::to_string(id));
  for (const std::string& c : crops) ::unlink(inStore(c).c_str());
  zve::SyncFolderOf(inStore(kLogName));
}

void VisitorStore::forgetSighting(long long id) {
  Locked lock(*this);
  auto s = sightings_.find(id);
  if (s == sightings_.end()) {
    throw VisitorError("no sighting " + std::to_string(id) + " (never kept, expired or forgotten)");
  }
  const std::string crop = s->second.crop;
  append("FS\t" + std::to_string(id));
  if (!crop.empty()) ::unlink(inStore(crop).c_str());
  zve::SyncFolderOf(inStore(kLogName));
}

void VisitorStore::forgetAll() {
  Locked lock(*this);
  std::set<long long> all;
  for (const auto& [id, s] : sightings_) all.insert(id);
  compact(all);
}

// ---- naming

std::vector<Embedding> visitorSamples(const std::vector<Embedding>& embeddings, const std::vector<std::string>& crops,
                                      const VisitorAugment& augment) {
  std::vector<Embedding> samples;
  if (embeddings.size() >= static_cast<size_t>(kEnrolSamples) || !augment) {
    for (size_t i : spreadEvenly(embeddings.size(), kEnrolSamples)) samples.push_back(embeddings[i]);
  } else {
    samples = augment(embeddings, crops);
  }
  if (samples.size() != static_cast<size_t>(kEnrolSamples)) {
    throw HostError("the visitor's sightings give " + std::to_string(samples.size()) + " embeddings; " +
                    std::to_string(kEnrolSamples) + " are needed (wait until they are seen again)");
  }
  return samples;
}

int nameVisitor(VisitorStore& store, long long group, const std::string& name, std::optional<int> label,
                const VisitorAugment& augment) {
  const std::string problem = nameProblem(name);
  if (!problem.empty()) throw HostError("the name " + problem);
  return store.name(group, [&](const std::vector<Embedding>& embeddings, const std::vector<std::string>& crops) {
    const std::vector<Person> people = listPeople();
    for (const Person& p : people) {
      if (p.name == trimmedName(name) && (!label || *label != p.label)) {
        throw VisitorConflict(trimmedName(name) + " is enrolled already (label " + std::to_string(p.label) +
                              "); add the visitor to them with: visitors add " + std::to_string(group) + " " +
                              std::to_string(p.label));
      }
    }
    VisitorStore::Enrolment plan;
    if (label) {
      if (*label < 0 || *label > kMaxLabel) throw HostError("label " + std::to_string(*label) + " is out of range");
      refuseLabelOfAnotherName(*label, name);
    }
    plan.label = label ? *label : unusedLabel(people);
    plan.name = trimmedName(name);
    for (const Person& p : people) {
      if (p.label == plan.label) plan.before = p.embeddings;
    }
    plan.samples = visitorSamples(embeddings, crops, augment);
    return plan;
  });
}

int addVisitor(VisitorStore& store, long long group, int label, const VisitorAugment& augment) {
  return store.name(group, [&](const std::vector<Embedding>& embeddings, const std::vector<std::string>& crops) {
    VisitorStore::Enrolment plan;
    plan.label = label;
    for (const Person& p : listPeople()) {
      if (p.label == label) {
        plan.name = p.name;
        plan.before = p.embeddings;
      }
    }
    if (plan.name.empty()) throw NotEnrolled("nobody is enrolled under label " + std::to_string(label));
    plan.samples = visitorSamples(embeddings, crops, augment);
    return plan;
  });
}

// ---- rejections

uint32_t personSignature(const float* firstEnrolled) { return fnv1a(firstEnrolled, 128 * sizeof(float)); }

namespace {
// The signatures of the feature file; the caller holds the enrolment lock.
std::map<int, uint32_t> signaturesOfFeatures() {
  std::map<int, uint32_t> out;
  if (fileSize(kFeatureFile) <= 0) return out;
  int classCount = 0;
  for (const faceVec_t& record : readEmbVecs(kFeatureFile, classCount)) {
    if (out.count(record.label) == 0) out[record.label] = personSignature(record.feature);
  }
  return out;
}
}  // namespace

std::map<int, uint32_t> enrolledSignatures() {
  const EnrolmentLock lock(EnrolmentLock::Use::kRead);
  return signaturesOfFeatures();
}

// The rejection file's lines: "label signature sighting embedding". The
// file is replaced whole, so a rejection is made all at once; the
// sightings it names are the ones rejected.
std::vector<RejectionLine> readRejectionLines() {
  std::vector<RejectionLine> out;
  std::ifstream in(inStore(kRejectionsName));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    RejectionLine r;
    std::string text;
    if (!(fields >> r.label >> std::hex >> r.signature >> std::dec >> r.sighting >> text)) continue;
    if (!decodeEmbedding(text, r.embedding)) continue;
    out.push_back(r);
  }
  return out;
}

std::string rejectionsText(const std::vector<RejectionLine>& lines) {
  std::ostringstream text;
  for (const RejectionLine& r : lines) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", r.signature);
    text << r.label << ' ' << hex << ' ' << r.sighting << ' ' << encodeEmbedding(r.embedding) << '\n';
  }
  return text.str();
}

Rejections readRejections(const std::map<int, uint32_t>& signatures) {
  Rejections out;
  for (const RejectionLine& r : readRejectionLines()) {
    auto s = signatures.find(r.label);
    if (s != signatures.end() && s->second == r.signature) out[r.label].push_back(r.embedding);
  }
  return out;
}

void VisitorStore::reject(long long id) {
  Locked lock(*this);
  auto s = sightings_.find(id);
  if (s == sightings_.end()) {
    throw VisitorError("no sighting " + std::to_string(id) + " (never kept, expired or forgotten)");
  }
  if (!s->second.known || s->second.label < 0) {
    throw VisitorConflict("sighting " + std::to_string(id) + " was not named: there is no one to reject");
  }
  for (const RejectionLine& r : readRejectionLines()) {
    if (r.sighting == id) throw VisitorConflict("sighting " + std::to_string(id) + " was rejected already");
  }
  addRejection(s->second.label, s->second.embeddings, id);
}

void addRejection(int label, const std::vector<Embedding>& embeddings, long long sighting) {
  // The file is read and replaced under the enrolment lock, as an import of
  // a gallery bundle rewrites it: neither loses the other's rejections.
  const EnrolmentLock lock;
  const std::map<int, uint32_t> signatures = signaturesOfFeatures();
  auto sig = signatures.find(label);
  if (sig == signatures.end()) throw VisitorError("label " + std::to_string(label) + " is no longer enrolled");
  if (::mkdir(kVisitorsDir, 0755) != 0 && errno != EEXIST) throw HostError(errorText("cannot create", kVisitorsDir));
  // The file rewritten whole: the rejections still standing (of people
  // still enrolled) and the new ones.
  std::vector<RejectionLine> lines;
  size_t held = 0;
  for (const RejectionLine& r : readRejectionLines()) {
    auto current = signatures.find(r.label);
    if (current == signatures.end() || current->second != r.signature) continue;
    lines.push_back(r);
    held += r.label == label;
  }
  if (held + embeddings.size() > static_cast<size_t>(kMaxRejections)) {
    throw VisitorConflict("label " + std::to_string(label) + " has " + std::to_string(held) + " rejections, and " +
                          std::to_string(kMaxRejections) +
                          " are the most one person keeps: enrol them again from better pictures instead");
  }
  for (const Embedding& e : embeddings) lines.push_back({label, sig->second, sighting, unitLength(e)});
  replaceFile(inStore(kRejectionsName), rejectionsText(lines));
}

namespace {
void markRejected(std::vector<Sighting>& sightings) {
  std::set<long long> rejected;
  for (const RejectionLine& r : readRejectionLines()) rejected.insert(r.sighting);
  for (Sighting& s : sightings) s.rejected = rejected.count(s.id) != 0;
}
}  // namespace

}  // namespace zvehost
