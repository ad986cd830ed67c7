// The pieces of a site of boards without cameras: broker URLs, the gallery
// bundle and its import into working folders of synthetic embeddings (the
// network files are stand-ins: import only checksums them), and the MQTT
// client's queue against Debian's mosquitto on a free loopback port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host/files.h"
#include "host/people.h"
#include "site/gallery.h"
#include "site/url.h"
#include "svmFace.h"
#include "synthetic_samples.h"
#include "test_util.h"
#ifdef ZVE_FACE_WITH_MQTT
#include "site/mqtt_client.h"
#endif

using namespace zvesite;
using zvehost::kEnrolSamples;

namespace {

TEST(MqttUrl, ParsesWhatABrokerAddressHolds) {
  const MqttUrl a = parseMqttUrl("mqtt://cam:pa:ss@broker.local:1884");
  EXPECT_FALSE(a.tls);
  EXPECT_EQ(a.user, "cam");
  EXPECT_EQ(a.password, "pa:ss");
  EXPECT_EQ(a.host, "broker.local");
  EXPECT_EQ(a.port, 1884);
  const MqttUrl b = parseMqttUrl("mqtts://[::1]/");
  EXPECT_TRUE(b.tls);
  EXPECT_EQ(b.host, "::1");
  EXPECT_EQ(b.port, 8883);
  EXPECT_EQ(parseMqttUrl("mqtt://127.0.0.1").port, 1883);

  const struct {
    const char* url;
    const char* why;
  } bad[] = {
      {"tcp://broker", "not an mqtt://"}, {"mqtt://", "no host"},           {"mqtt://:pw@host", "user name"},
      {"mqtt://host:", "empty port"},     {"mqtt://host:0", "1..65535"},    {"mqtt://host:70000", "1..65535"},
      {"mqtt://host:1x", "not a number"}, {"mqtt://host/topic", "no path"}, {"mqtt://[::1", "unclosed"},
      {"mqtt://ho st", "space"},
  };
  for (const auto& c : bad) {
    try {
      parseMqttUrl(c.url);
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const MqttStartError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.url << ": " << e.what();
    }
  }
}

TEST(MqttUrl, CredentialsNeverShown) {
  EXPECT_EQ(withoutCredentials("rtsp://admin:s3cret@10.0.0.5:554/stream1"), "rtsp://***@10.0.0.5:554/stream1");
  EXPECT_EQ(withoutCredentials("mqtt://u:p@host"), "mqtt://***@host");
  EXPECT_EQ(withoutCredentials("rtsp://a:b@c@host/x@y"), "rtsp://***@host/x@y");
  EXPECT_EQ(withoutCredentials("rtsp://camera/path?user=x"), "rtsp://camera/path?user=x");
  EXPECT_EQ(withoutCredentials("/videos/clip.mp4"), "/videos/clip.mp4");
  try {
    parseMqttUrl("mqtt://user:hunter2@host:port");
    ADD_FAILURE();
  } catch (const MqttStartError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

// Stand-ins for the network files: import compares their checksums only.
void networks(const std::string& salt = "") {
  WriteFile(zvehost::kEmbeddingModel, "embedding network" + salt);
  WriteFile(zvehost::kFcWeightFile, "weights");
  WriteFile(zvehost::kFcBiasFile, "bias");
}

// Everything import may write, to show that a refusal changed nothing.
std::string folderState() {
  return ReadFile(zvehost::kFeatureFile) + "|" + ReadFile(zvehost::kNamesFile) + "|" + ReadFile(zvehost::kSvmModel);
}

int predicted(int label) {
  SVM_FACE_LIBSVM classifier;
  classifier.loadModel(zvehost::kSvmModel);
  zvehost::Embedding probe = samplesOf(label)[10];
  float* feature = probe.data();
  std::vector<double> probabilities(static_cast<size_t>(classifier.nrClass));
  return classifier.predict(feature, probabilities.data());
}

// A bundle of Ann (3) and Bo (5) made in a folder of its own.
std::string bundleOfAnnAndBo() {
  TempWorkDir source;
  networks();
  zvehost::enrolPerson(3, "Ann", samplesOf(3));
  zvehost::enrolPerson(5, "Bo", samplesOf(5));
  return bundleText(readGallery());
}

TEST(Gallery, ImportGivesTheSameFolder) {
  std::string sourceFeatures;
  std::string text;
  {
    TempWorkDir source;
    networks();
    zvehost::enrolPerson(3, "Ann", samplesOf(3));
    zvehost::enrolPerson(5, "Bo", samplesOf(5));
    sourceFeatures = ReadFile(zvehost::kFeatureFile);
    text = bundleText(readGallery());
  }
  TempWorkDir target;
  networks();
  const Gallery bundle = parseBundle(text, "bundle");
  ASSERT_EQ(bundle.people.size(), 2u);
  EXPECT_EQ(bundle.people[1].name, "Bo");
  EXPECT_EQ(bundle.people[1].embeddings.size(), static_cast<size_t>(kEnrolSamples));
  const ImportResult r = importGallery(bundle, {});
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(r.people, 2);
  // The feature file is the library's, line for line.
  EXPECT_EQ(ReadFile(zvehost::kFeatureFile), sourceFeatures);
  EXPECT_EQ(ReadFile(zvehost::kNamesFile), "3 Ann\n5 Bo\n");
  EXPECT_EQ(predicted(3), 3);
  EXPECT_EQ(predicted(5), 5);
  EXPECT_EQ(peopleDigest(readGallery()), peopleDigest(bundle));
  // Again: nothing to change.
  EXPECT_FALSE(importGallery(bundle, {}).changed);
}

TEST(Gallery, RefusedBundlesChangeNothing) {
  const std::string good = bundleOfAnnAndBo();
  TempWorkDir target;
  networks();
  zvehost::enrolPerson(1, "Cy", samplesOf(1));
  const std::string before = folderState();
  const auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // The embedding network's checksum with its first digit changed.
  const size_t sum = good.find("\"embedding\":\"") + 13;
  const std::string otherSum = good.substr(0, sum) + (good[sum] == '0' ? "1" : "0") + good.substr(sum + 1);
  const size_t firstValue = good.find("[[") + 2;
  const std::string value = good.substr(firstValue, good.find(',', firstValue) - firstValue);
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"not JSON", "label name\n0 Ann\n", "not a gallery bundle"},
      {"other JSON", "{\"people\": []}", "not a gallery bundle"},
      {"truncated", good.substr(0, good.size() / 2), "truncated"},
      {"a later version", edit("\"version\":1", "\"version\":2"), "version"},
      {"a duplicated label", edit("\"label\":5", "\"label\":3"), "label 3 appears twice"},
      {"a NaN embedding", edit("[[" + value, "[[NaN"), "NaN"},
      {"an infinite value", edit("[[" + value, "[[1e999"), "not finite"},
      {"an embedding too short", edit("[[" + value + ",", "[["), "not 128 numbers"},
      {"a name on two lines", edit("\"Bo\"", "\"B\\no\""), "one line"},
      {"no checksum", edit("\"fc_bias\"", "\"fc_bias_\""), "fc_bias"},
      {"another crop", edit("\"crop\":\"aligned\"", "\"crop\":\"square\""), "square crop"},
      {"another network", otherSum, "made with another embedding network"},
      {"over the limit", std::string(kBundleLimit + 1, ' '), "more than a bundle may be"},
  };
  for (const auto& c : cases) {
    try {
      ImportResult r = importGallery(parseBundle(c.text, "bundle.json"), {});
      ADD_FAILURE() << c.what << ": imported (" << r.added << " added)";
    } catch (const BundleError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_EQ(folderState(), before) << c.what;
  }
}

TEST(Gallery, MergeReplaceAndLabelClash) {
  const Gallery bundle = parseBundle(bundleOfAnnAndBo(), "bundle");
  TempWorkDir target;
  networks();
  zvehost::enrolPerson(1, "Cy", samplesOf(1));
  zvehost::enrolPerson(5, "Dee", samplesOf(6));
  const std::string before = folderState();

  // Label 5 is Dee here and Bo in the bundle.
  try {
    importGallery(bundle, {});
    ADD_FAILURE() << "the clash was imported";
  } catch (const LabelClash& e) {
    EXPECT_NE(std::string(e.what()).find("label 5 is 'Dee' here and 'Bo' in the bundle"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(folderState(), before);

  // --new-labels: Bo comes in under a label nobody uses.
  ImportOptions renumber;
  renumber.newLabels = true;
  const ImportResult merged = importGallery(bundle, renumber);
  EXPECT_EQ(merged.added, 2);
  EXPECT_EQ(merged.people, 4);
  ASSERT_EQ(merged.relabelled.size(), 1u);
  EXPECT_EQ(merged.relabelled[0], std::make_pair(5, 6));
  EXPECT_EQ(ReadFile(zvehost::kNamesFile), "1 Cy\n3 Ann\n5 Dee\n6 Bo\n");
  EXPECT_EQ(predicted(3), 3);
  EXPECT_EQ(predicted(5), 6);  // Bo's embeddings, under his new label

  // --replace: the bundle's people and nobody else.
  ImportOptions replace;
  replace.replace = true;
  const ImportResult replaced = importGallery(bundle, replace);
  EXPECT_EQ(replaced.removed, 2);  // Cy, and Bo under label 6
  EXPECT_EQ(replaced.updated, 1);  // label 5: Dee becomes Bo
  EXPECT_EQ(replaced.people, 2);
  EXPECT_EQ(ReadFile(zvehost::kNamesFile), "3 Ann\n5 Bo\n");
  EXPECT_EQ(predicted(5), 5);

  // An empty bundle with --replace: nobody enrolled, as in a new folder.
  Gallery empty = bundle;
  empty.people.clear();
  importGallery(parseBundle(bundleText(empty), "empty"), replace);
  EXPECT_EQ(ReadFile(zvehost::kFeatureFile), "");
  EXPECT_FALSE(Exists(zvehost::kSvmModel));
}

#ifdef ZVE_FACE_WITH_MQTT

// Debian's mosquitto on 127.0.0.1:port, killed by the destructor.
class Broker {
 public:
  explicit Broker(int port) {
    config_ = "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    WriteFile("broker.conf", config_);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its log is not the test's.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", "broker.conf", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Broker() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  std::string config_;
  pid_t pid_ = -1;
};

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(MqttClient, AwayBrokerKeepsTheNewestMessagesInOrder) {
  if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "needs Debian's mosquitto";
  TempWorkDir dir;
  const int port = freePort();
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> lines;
  MqttOptions o;
  o.url = url;
  o.queueLimit = 3;
  o.firstPause = 1.5;  // the subscriber below connects first
  o.log = [&](const std::string& line) { lines.push_back(line); };
  MqttClient publisher(o);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("recognition goes on"), std::string::npos) << lines[0];
  publisher.publish("t/state", "old", 1, true);
  for (int i = 1; i <= 5; ++i) publisher.publish("t/events", "e" + std::to_string(i), 1, false);
  publisher.publish("t/state", "new", 1, true);
  EXPECT_EQ(publisher.counts().dropped, 4);  // "old", e1, e2 and e3 made room
  EXPECT_FALSE(publisher.counts().connected);

  Broker broker(port);
  std::mutex mutex;
  std::vector<std::string> got;
  MqttOptions s;
  s.url = url;
  s.clientId = "test-subscriber";
  s.subscriptions = {"t/#"};
  s.onMessage = [&](const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(topic + " " + payload);
  };
  s.log = [](const std::string&) {};
  // The broker takes a moment to listen.
  std::unique_ptr<MqttClient> subscriber;
  ASSERT_TRUE(waitFor(
      [&] {
        subscriber = std::make_unique<MqttClient>(s);
        return subscriber->counts().connected;
      },
      5));
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size() >= 3;
      },
      10));
  std::lock_guard<std::mutex> lock(mutex);
  // The state first after the reconnection, then the queue in order (its
  // stale copy of the state is not sent twice).
  EXPECT_EQ(got, (std::vector<std::string>{"t/state new", "t/events e4", "t/events e5"}));
  EXPECT_GE(publisher.counts().connects, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("is back; 4 queued events were dropped"), std::string::npos) << lines[1];
}

#endif

}  // namespace
