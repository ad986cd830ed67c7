#include "serve/recent_keys.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/files.h"
#include "host/folder.h"

using nlohmann::json;

namespace zveserve {

bool RecentKeys::usableKey(const std::string& key) {
  if (key.empty() || key.size() > 200) return false;
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

void RecentKeys::load() {
  if (loaded_) return;
  loaded_ = true;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;  // none yet
  std::ostringstream text;
  text << in.rdbuf();
  const json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("keys") || !j["keys"].is_array()) {
    std::fprintf(stderr, "zve-face serve: %s is not a record of keys; starting a new one\n", path_.c_str());
    return;
  }
  for (const json& e : j["keys"]) {
    if (!e.is_object() || !e.contains("key") || !e["key"].is_string() || !e.contains("request") ||
        !e["request"].is_string() || !e.contains("status") || !e["status"].is_number_integer() ||
        !e.contains("answer") || !e["answer"].is_string() || !e.contains("at") || !e["at"].is_number_integer()) {
      continue;
    }
    Entry entry;
    entry.key = e["key"].get<std::string>();
    entry.request = e["request"].get<std::string>();
    entry.answer.status = e["status"].get<int>();
    entry.answer.body = e["answer"].get<std::string>();
    entry.at = e["at"].get<std::time_t>();
    entries_.push_back(std::move(entry));
  }
}

void RecentKeys::save() {
  const std::time_t now = std::time(nullptr);
  std::vector<Entry> kept;
  const size_t first = entries_.size() > keep_ ? entries_.size() - keep_ : 0;
  for (size_t i = first; i < entries_.size(); ++i) {
    if (now - entries_[i].at <= maxAge_) kept.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(kept);
  json list = json::array();
  for (const Entry& e : entries_) {
    list.push_back(
        {{"key", e.key}, {"request", e.request}, {"status", e.answer.status}, {"answer", e.answer.body}, {"at", e.at}});
  }
  zvehost::replaceFile(path_, json{{"keys", list}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

RecentKeys::Found RecentKeys::begin(const std::string& key, const std::string& request, Answer& earlier) {
  std::lock_guard<std::mutex> lock(mutex_);
  load();
  if (busy_.count(key) != 0) return Found::kBusy;
  const std::time_t now = std::time(nullptr);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->key != key || now - it->at > maxAge_) continue;
    if (it->request != request) return Found::kOther;
    earlier = it->answer;
    return Found::kDone;
  }
  busy_.insert(key);
  return Found::kNew;
}

void RecentKeys::finish(const std::string& key, const std::string& request, const Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_.erase(key);
  if (answer == nullptr) return;
  Entry e;
  e.key = key;
  e.request = request;
  e.answer = *answer;
  e.at = std::time(nullptr);
  entries_.push_back(std::move(e));
  save();
}

}  // namespace zveserve
