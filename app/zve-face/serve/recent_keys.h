// Idempotency-Key: the answers of the changes made through the API, kept
// under their keys in ./ruvo/serve.keys, so that a client that lost an
// answer and sends the same request again with the same key gets the same
// answer, and nothing is changed twice, across a restart too. A key is
// recorded once its change stands and its answer is made; a kill between
// the two leaves no record, and the call itself then sees that its change
// was made (an enrolment finds its samples enrolled, see FaceService).
#ifndef ZVE_FACE_SERVE_RECENT_KEYS_H
#define ZVE_FACE_SERVE_RECENT_KEYS_H

#include <cstddef>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zveserve {

class RecentKeys {
 public:
  // path: the record (read when first needed); at most keep keys, each for
  // at most maxAge seconds.
  explicit RecentKeys(std::string path, size_t keep = 1000, std::time_t maxAge = 24 * 3600)
      : path_(std::move(path)), keep_(keep), maxAge_(maxAge) {}

  struct Answer {
    int status = 0;
    std::string body;
  };
  enum class Found {
    kNew,    // not seen: the request goes on, and finish() must follow
    kDone,   // answered before: the answer is in earlier
    kOther,  // the key was used for another request
    kBusy,   // a request with this key is being answered now
  };
  // request: what the request asks (method, path, parameters and body as a
  // digest), compared on a retry.
  Found begin(const std::string& key, const std::string& request, Answer& earlier);
  // Ends what begin() returned kNew for; answer, when given, is recorded.
  // Throws HostError when the record cannot be written.
  void finish(const std::string& key, const std::string& request, const Answer* answer);

  // 1 to 200 visible ASCII characters.
  static bool usableKey(const std::string& key);

 private:
  struct Entry {
    std::string key, request;
    Answer answer;
    std::time_t at = 0;
  };
  void load();
  void save();

  const std::string path_;
  const size_t keep_;
  const std::time_t maxAge_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::vector<Entry> entries_;  // oldest first
  std::set<std::string> busy_;
};

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_RECENT_KEYS_H
