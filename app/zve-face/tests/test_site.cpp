// The pieces of a site of boards without cameras: broker URLs, the gallery
// bundle and its import into working folders of synthetic embeddings (the
// network files are stand-ins: import only checksums them), and the MQTT
// client's queue against Debian's mosquitto on a free loopback port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "free_port.h"
#include "host/files.h"
#include "host/people.h"
#include "host/visitors.h"
#include "site/gallery.h"
#include "site/seal.h"
#include "site/url.h"
#include "svmFace.h"
#include "synthetic_samples.h"
#include "test_util.h"
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#ifdef ZVE_FACE_WITH_MQTT
#include "site/camera_events.h"
#include "site/discovery.h"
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
  // Reserved characters in the password: percent-encoded, or as they are
  // (the login runs to the last '@').
  for (const char* url : {"mqtt://cam%40home:p%2Fa%23s%3Fs%25@host:1884", "mqtt://cam%40home:p/a#s?s%25@host:1884"}) {
    const MqttUrl c = parseMqttUrl(url);
    EXPECT_EQ(c.user, "cam@home") << url;
    EXPECT_EQ(c.password, "p/a#s?s%") << url;
    EXPECT_EQ(c.host, "host") << url;
    EXPECT_EQ(c.port, 1884) << url;
  }

  const struct {
    const char* url;
    const char* why;
  } bad[] = {
      {"tcp://broker", "not an mqtt://"},
      {"mqtt://", "no host"},
      {"mqtt://:pw@host", "user name"},
      {"mqtt://host:", "empty port"},
      {"mqtt://host:0", "1..65535"},
      {"mqtt://host:70000", "1..65535"},
      {"mqtt://host:1x", "not a number"},
      {"mqtt://host/topic", "no path"},
      {"mqtt://[::1", "unclosed"},
      {"mqtt://ho st", "space"},
      {"mqtt://u:p%zz@host", "two hex digits"},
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
  EXPECT_EQ(withoutCredentials("mqtt://u:pa/ss#x?y@host:1883"), "mqtt://***@host:1883");
  EXPECT_EQ(withoutCredentials("rtsp://admin:pa/ss@cam/stream"), "rtsp://***@cam/stream");
  for (const char* url : {"mqtt://user:hunter2@host:port", "mqtt://user:hunter2/x@host:port",
                          "mqtt://user:hun%zzter2@host", "mqtt://user:hunter2#@host/path"}) {
    try {
      parseMqttUrl(url);
      ADD_FAILURE() << "accepted";
    } catch (const MqttStartError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hun"), std::string::npos) << e.what();
    }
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
  // Bo with Ann's id.
  const size_t annId = good.find("\"id\":\"") + 6;
  const size_t boId = good.find("\"id\":\"", annId) + 6;
  const std::string twoIds = good.substr(0, boId) + good.substr(annId, 32) + good.substr(boId + 32);
  const struct {
    const char* what;
    std::string text;
    std::string message;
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
      {"an unknown crop", edit("\"crop\":\"aligned\"", "\"crop\":\"round\""), "\"crop\" must be"},
      {"a negative generation", edit("\"format\"", "\"generation\":-1,\"format\""), "\"generation\" is not"},
      {"no people", edit("\"people\"", "\"folk\""), "no \"people\" list"},
      {"a person without a name", edit("\"name\":\"Bo\"", "\"nom\":\"Bo\""), "label 5 has no name"},
      {"an id of 33 digits", edit("\"id\":\"", "\"id\":\"0"), "label 3: \"id\" is not 32 hex digits"},
      {"two people with one id", twoIds, "label 5: the id of another person in the bundle"},
      {"a change before 1970", edit("\"changed\":", "\"changed\":-"), "label 3: \"changed\" is not a time"},
      {"a removal that is no object", edit("\"format\"", "\"removed\":[1],\"format\""),
       "an entry of \"removed\" is not an object"},
      {"a removal without an id", edit("\"format\"", "\"removed\":[{\"id\":\"x\",\"changed\":1}],\"format\""),
       "a removal without an id"},
      {"a removal without a time",
       edit("\"format\"", "\"removed\":[{\"id\":\"" + std::string(32, 'a') + "\"}],\"format\""),
       "the removal of " + std::string(32, 'a') + " has no time"},
      {"a second Cy", edit("\"name\":\"Bo\"", "\"name\":\"Cy\""), "two people would be named 'Cy' (label 5"},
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

// Bundles that would take far more memory than their size as a document:
// refused while they are read, with the folder unchanged.
// parseBundle refuses text with a message holding `message`.
void expectRefused(const std::string& text, const std::string& what, const std::string& message) {
  try {
    parseBundle(text, "bundle.json");
    ADD_FAILURE() << what << ": parsed";
  } catch (const BundleError& e) {
    EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << what << ": " << e.what();
  }
}

TEST(Gallery, DeepOrHugeBundlesAreRefusedWhileRead) {
  const std::string good = bundleOfAnnAndBo();
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"8 MiB of '['", std::string(8u << 20, '['), "nested deeper"},
      {"deep inside a person",
       good.substr(0, good.find("\"name\"")) + "\"x\":" + std::string(20, '[') + "1" + std::string(20, ']') + "," +
           good.substr(good.find("\"name\"")),
       "nested deeper"},
      {"an object for a label",
       good.substr(0, good.find("\"label\":3")) + "\"label\":{\"a\":1}" + good.substr(good.find("\"label\":3") + 9),
       "without a label"},
  };
  for (const auto& c : cases) expectRefused(c.text, c.what, c.message);
  // A field this version does not know is skipped, whatever it holds.
  const std::string extra = "{\"visits\":[{\"a\":[1,2,{\"b\":null}]}],";
  EXPECT_EQ(parseBundle(extra + good.substr(1), "bundle").people.size(), 2u);
}

TEST(Seal, OnlyTheKeyOpensItAndNothingChangedPasses) {
  TempWorkDir dir;
  WriteFile("site.key", std::string(64, 'a') + "\n");
  ::chmod("site.key", 0600);
  const SiteKey key = readSiteKey("site.key", "--key");
  SiteKey other = key;
  other.bytes[0] ^= 1;
  const std::string plain = "{\"format\": \"zve-face gallery\"}";
  const std::string sealed = seal(plain, key, topicContext("t"));
  EXPECT_TRUE(isSealed(sealed));
  EXPECT_EQ(sealed.find("format"), std::string::npos);
  EXPECT_EQ(sealed.size(), sealedSize(plain.size()));
  EXPECT_NE(seal(plain, key, topicContext("t")), sealed);  // a fresh nonce each time
  EXPECT_EQ(unseal(sealed, key, topicContext("t"), "m"), plain);
  std::string flipped = sealed;
  flipped[sealed.size() - 10] = flipped[sealed.size() - 10] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    std::string text;
    SiteKey key;
    std::string context;
    const char* message;
  } refused[] = {
      {"another key", sealed, other, topicContext("t"), "another key"},
      {"another topic", sealed, key, topicContext("u"), "another key"},
      {"for a file", sealed, key, kFileContext, "another key"},
      {"a changed byte", flipped, key, topicContext("t"), "changed since it was sealed"},
      {"cut off", sealed.substr(0, 60), key, topicContext("t"), "cut off"},
      {"plain", plain, key, topicContext("t"), "not sealed"},
  };
  for (const auto& c : refused) {
    try {
      unseal(c.text, c.key, c.context, "m");
      ADD_FAILURE() << c.what << ": opened";
    } catch (const SealError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Key files: only the owner's, not a link, 64 hex digits; never shown.
  WriteFile("loose.key", std::string(64, 'b'));
  ::chmod("loose.key", 0644);
  ::symlink("site.key", "link.key");
  WriteFile("short.key", "abcd1234");
  ::chmod("short.key", 0600);
  for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{{"loose.key", "group or others"},
                                                                                      {"link.key", "symbolic link"},
                                                                                      {"short.key", "64 hex digits"},
                                                                                      {"absent.key", "cannot open"}}) {
    try {
      readSiteKey(file, "--gallery-key");
      ADD_FAILURE() << file;
    } catch (const zvehost::HostError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << file << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("bbbb"), std::string::npos) << e.what();
    }
  }
}

// The working directory moved to another for a scope.
class InDir {
 public:
  explicit InDir(const std::string& path) {
    char cwd[4096];
    EXPECT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    EXPECT_EQ(::chdir(path.c_str()), 0);
  }
  ~InDir() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

std::vector<std::pair<int, std::string>> namesHere() {
  std::vector<std::pair<int, std::string>> out;
  for (const zvehost::Person& p : zvehost::listPeople()) out.emplace_back(p.label, p.name);
  return out;
}

// Two folders that pass bundles both ways: renames and removals follow,
// the newer change wins, an import again changes nothing, an older
// generation is refused.
TEST(Gallery, MergeFollowsRenamesAndRemovals) {
  TempWorkDir a;
  networks();
  zvehost::enrolPerson(3, "Ann", samplesOf(3));
  zvehost::enrolPerson(5, "Bo", samplesOf(5));
  const std::string aDir = a.path();
  Gallery first = readGallery();
  for (const GalleryPerson& p : first.people) {
    EXPECT_EQ(p.id, personId(p.embeddings.front()));
    EXPECT_GT(p.changed, 0);
  }
  const std::string firstText = bundleText(first);

  TempWorkDir b;
  networks();
  EXPECT_EQ(importGallery(parseBundle(firstText, "a"), {}).added, 2);
  // The same bundle again, or with --new-labels: no second copy.
  ImportOptions renumber;
  renumber.newLabels = true;
  EXPECT_FALSE(importGallery(parseBundle(firstText, "a"), renumber).changed);
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{3, "Ann"}, {5, "Bo"}}));

  // On A: Bo renamed, Ann removed.
  std::string secondText;
  {
    InDir inA(aDir);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zvehost::renamePerson(5, "Bob");
    zvehost::removePerson(3);
    const Gallery second = readGallery();
    ASSERT_EQ(second.removed.size(), 1u);
    EXPECT_EQ(second.removed[0].name, "Ann");
    secondText = bundleText(second);
  }
  const ImportResult r = importGallery(parseBundle(secondText, "a"), {});
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.updated, 1);
  ASSERT_EQ(r.renamed.size(), 1u);
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{5, "Bob"}}));
  EXPECT_EQ(peopleDigest(readGallery()), peopleDigest(parseBundle(secondText, "a")));
  // The first bundle again: Ann stays removed, Bo stays Bob.
  EXPECT_FALSE(importGallery(parseBundle(firstText, "a"), {}).changed);
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{5, "Bob"}}));
  // A change here after A's: kept against A's older version.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  zvehost::renamePerson(5, "Robert");
  EXPECT_FALSE(importGallery(parseBundle(secondText, "a"), {}).changed);
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{5, "Robert"}}));

  // Generations: a newer is taken, an older refused.
  Gallery g = parseBundle(secondText, "a");
  ImportOptions sync;
  sync.checkGeneration = true;
  g.generation = nextGeneration() + 5;
  importGallery(g, sync);
  g.generation -= 1;
  EXPECT_THROW(importGallery(g, sync), StaleBundle);
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{5, "Robert"}}));

  // On A, later: label 5 removed and given to someone new. The removal is
  // newer than Robert here, and frees the label for the newcomer.
  std::string thirdText;
  {
    InDir inA(aDir);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zvehost::removePerson(5);
    zvehost::enrolPerson(5, "Cy", samplesOf(7));
    thirdText = bundleText(readGallery());
  }
  const ImportResult third = importGallery(parseBundle(thirdText, "a"), {});
  EXPECT_TRUE(third.relabelled.empty());
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{5, "Cy"}}));
  EXPECT_EQ(peopleDigest(readGallery()), peopleDigest(parseBundle(thirdText, "a")));  // Cy's embeddings, A's times
}

// What the decision reads: each label's rejections in the working folder.
std::map<int, size_t> rejectionsHere() {
  std::map<int, size_t> out;
  for (const auto& [label, list] : zvehost::readRejections(zvehost::enrolledSignatures())) out[label] = list.size();
  return out;
}

// "Not this person" travels with the person: exported, imported as the
// person's (what the decision reads), kept through a rename, merged as the
// union of both boards' rejections, gone with a removal; a bundle without
// rejections (an older board's) still imports and loses none here.
TEST(Gallery, RejectionsTravelWithTheirPerson) {
  const auto unit = [](int label, int sample) { return zvehost::unitLength(samplesOf(label)[sample]); };
  TempWorkDir a;
  networks();
  zvehost::enrolPerson(3, "Ann", samplesOf(3));
  zvehost::enrolPerson(5, "Bo", samplesOf(5));
  zvehost::addRejection(3, {unit(8, 0), unit(8, 1)}, 0);
  const std::string aDir = a.path();
  const std::string first = bundleText(readGallery());
  const Gallery parsed = parseBundle(first, "a");
  ASSERT_EQ(parsed.people.size(), 2u);
  ASSERT_EQ(parsed.people[0].rejections.size(), 2u);
  EXPECT_TRUE(parsed.people[1].rejections.empty());
  for (const auto& r : parsed.people[0].rejections) {
    const double best = std::max(zvehost::bestSimilarity(unit(8, 0), {r}), zvehost::bestSimilarity(unit(8, 1), {r}));
    EXPECT_GT(best, 0.99999);
  }

  TempWorkDir b;
  networks();
  const ImportResult imported = importGallery(parsed, {});
  EXPECT_EQ(imported.rejections, 2);
  EXPECT_EQ(rejectionsHere(), (std::map<int, size_t>{{3, 2}}));
  EXPECT_EQ(peopleDigest(readGallery()), peopleDigest(parsed));
  EXPECT_FALSE(importGallery(parsed, {}).changed);
  // A rejection made on each board, A's first, then a rename and one on B:
  // both boards end with both rejections and B's newer name, in step.
  std::string fromA;
  {
    InDir inA(aDir);
    zvehost::addRejection(3, {unit(9, 1)}, 0);
    fromA = bundleText(readGallery());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  zvehost::renamePerson(3, "Anna");
  EXPECT_EQ(rejectionsHere(), (std::map<int, size_t>{{3, 2}}));  // kept through the rename
  zvehost::addRejection(3, {unit(9, 0)}, 0);
  const std::string fromB = bundleText(readGallery());
  {
    InDir inA(aDir);
    const ImportResult r = importGallery(parseBundle(fromB, "b"), {});
    EXPECT_EQ(r.rejections, 1);
    EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{3, "Anna"}, {5, "Bo"}}));
    EXPECT_EQ(rejectionsHere(), (std::map<int, size_t>{{3, 4}}));
  }
  // A's version is older than B's: its rejection is taken all the same.
  EXPECT_EQ(importGallery(parseBundle(fromA, "a"), {}).rejections, 1);
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{3, "Anna"}, {5, "Bo"}}));
  EXPECT_EQ(rejectionsHere(), (std::map<int, size_t>{{3, 4}}));
  std::string digestA;
  {
    InDir inA(aDir);
    digestA = peopleDigest(readGallery());
  }
  EXPECT_EQ(peopleDigest(readGallery()), digestA);

  // An older board's bundle (no "rejections"), newer than Ann here: her
  // rejections stay.
  nlohmann::json old = nlohmann::json::parse(fromA);
  for (auto& p : old["people"]) {
    p.erase("rejections");
    p["changed"] = p["changed"].get<long long>() + 60000;
  }
  old["people"][0]["name"] = "Ann L";
  EXPECT_TRUE(importGallery(parseBundle(old.dump(), "old"), {}).changed);
  EXPECT_EQ(namesHere(), (std::vector<std::pair<int, std::string>>{{3, "Ann L"}, {5, "Bo"}}));
  EXPECT_EQ(rejectionsHere(), (std::map<int, size_t>{{3, 4}}));

  // Removed on A: her rejections go with her here.
  std::string removal;
  {
    InDir inA(aDir);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    zvehost::removePerson(3);
    removal = bundleText(readGallery());
  }
  old["removed"] = nlohmann::json::parse(removal)["removed"];
  old["removed"][0]["changed"] = old["people"][0]["changed"].get<long long>() + 1;
  old["people"].erase(0);
  EXPECT_EQ(importGallery(parseBundle(old.dump(), "a"), {}).removed, 1);
  EXPECT_TRUE(zvehost::readRejectionLines().empty());
}

// Rejections a board would not keep: refused, nothing imported.
TEST(Gallery, BadRejectionsAreRefused) {
  const std::string good = bundleOfAnnAndBo();
  const auto with = [&](const std::string& rejections) {
    std::string t = good;
    const std::string at = "\"name\":\"Bo\"";
    return t.replace(t.find(at), at.size(), at + ",\"rejections\":" + rejections);
  };
  std::string half = "[";  // 128 values of 0.5: twice too long
  for (int i = 0; i < 128; ++i) half += (i ? ",0.5" : "0.5");
  half += "]";
  const double v = 1.0 / std::sqrt(128.0);
  std::string one = "[";
  for (int i = 0; i < 128; ++i) one += (i ? "," : "") + std::to_string(v);
  one += "]";
  std::string many = "[";
  for (int i = 0; i <= zvehost::kMaxRejections; ++i) many += (i ? "," : "") + one;
  many += "]";
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"not a list", with("5"), "\"rejections\" is not a list"},
      {"a short one", with("[[0.5]]"), "a rejection is not 128 numbers"},
      {"text in one", with("[[\"a\"]]"), "a rejection value is not a number"},
      {"not of unit length", with("[" + half + "]"), "not an embedding of unit length"},
      {"more than a board keeps", with(many), "more than 1000 rejections"},
  };
  for (const auto& c : cases) expectRefused(c.text, c.what, c.message);
  ASSERT_EQ(parseBundle(with("[" + one + "," + one + "]"), "bundle").people[1].rejections.size(), 1u);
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

// Home Assistant's MQTT discovery schema, as its documentation states it:
// the configuration tables of the pages /integrations/binary_sensor.mqtt/,
// /integrations/sensor.mqtt/, /integrations/event.mqtt/ and
// /integrations/image.mqtt/, and /integrations/mqtt/ (the discovery topic
// <prefix>/<component>/[<node_id>/]<object_id>/config with ids of
// [a-zA-Z0-9_-]; the origin mapping with a required name; a device with
// identifiers or connections). default_entity_id is "<domain>.<object id>"
// (the replacement Home Assistant 2025.10 names for the deprecated
// object_id), and an entity id is valid by Home Assistant's rule
// (homeassistant/core.py, VALID_ENTITY_ID): lower-case letters, digits and
// '_', no "__", no '_' at either end of either part.
enum class Kind { kString, kStringOrNull, kInteger, kBoolean, kList, kMap };

struct Schema {
  std::set<std::string> required;
  std::map<std::string, Kind> keys;  // every key allowed, with its type
};

const std::map<std::string, Kind>& commonKeys() {
  static const std::map<std::string, Kind> keys = {
      {"availability", Kind::kList},
      {"availability_mode", Kind::kString},
      {"availability_template", Kind::kString},
      {"availability_topic", Kind::kString},
      {"default_entity_id", Kind::kString},
      {"device", Kind::kMap},
      {"enabled_by_default", Kind::kBoolean},
      {"encoding", Kind::kString},
      {"entity_category", Kind::kString},
      {"entity_picture", Kind::kString},
      {"icon", Kind::kString},
      {"json_attributes_template", Kind::kString},
      {"json_attributes_topic", Kind::kString},
      {"name", Kind::kStringOrNull},
      {"origin", Kind::kMap},
      {"payload_available", Kind::kString},
      {"payload_not_available", Kind::kString},
      {"qos", Kind::kInteger},
      {"unique_id", Kind::kString},
  };
  return keys;
}

Schema schemaOf(const std::string& platform) {
  using Keys = std::map<std::string, Kind>;
  // The keys of a state read from a topic, which the sensor platforms share.
  const Keys state = {
      {"device_class", Kind::kStringOrNull}, {"state_topic", Kind::kString}, {"value_template", Kind::kString}};
  const Keys expiring = {{"expire_after", Kind::kInteger}, {"force_update", Kind::kBoolean}};
  const std::map<std::string, std::vector<const Keys*>> shared = {
      {"binary_sensor", {&state, &expiring}}, {"sensor", {&state, &expiring}}, {"event", {&state}}, {"image", {}}};
  const std::map<std::string, Keys> own = {
      {"binary_sensor", {{"off_delay", Kind::kInteger}, {"payload_off", Kind::kString}, {"payload_on", Kind::kString}}},
      {"sensor",
       {{"last_reset_value_template", Kind::kString},
        {"state_class", Kind::kString},
        {"unit_of_measurement", Kind::kString}}},
      {"event", {{"event_types", Kind::kList}}},
      {"image",
       {{"content_type", Kind::kString},
        {"image_encoding", Kind::kString},
        {"image_topic", Kind::kString},
        {"url_template", Kind::kString},
        {"url_topic", Kind::kString}}}};
  Schema s;
  s.keys = commonKeys();
  if (platform == "binary_sensor" || platform == "sensor") s.required = {"state_topic"};
  if (platform == "event") s.required = {"state_topic", "event_types"};
  const auto group = shared.find(platform);
  if (group == shared.end()) return s;
  for (const Keys* keys : group->second) {
    for (const auto& [k, kind] : *keys) s.keys[k] = kind;
  }
  for (const auto& [k, kind] : own.at(platform)) s.keys[k] = kind;
  return s;
}

bool isKind(const nlohmann::json& v, Kind kind) {
  switch (kind) {
    case Kind::kString: return v.is_string();
    case Kind::kStringOrNull: return v.is_string() || v.is_null();
    case Kind::kInteger: return v.is_number_integer();
    case Kind::kBoolean: return v.is_boolean();
    case Kind::kList: return v.is_array();
    case Kind::kMap: return v.is_object();
  }
  return false;
}

bool plainId(const std::string& s) {
  return !s.empty() &&
         s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
}

bool validObjectId(const std::string& s) {
  return !s.empty() && s.front() != '_' && s.back() != '_' && s.find("__") == std::string::npos &&
         s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
}

// The checks of one config below each add their faults to a list, "f; ".
void addFault(std::string& faults, const std::string& f) { faults += f + "; "; }

// The levels of a topic, split at '/'.
std::vector<std::string> topicLevels(const std::string& topic) {
  std::vector<std::string> levels;
  for (size_t at = 0, next; at <= topic.size(); at = next + 1) {
    next = topic.find('/', at);
    if (next == std::string::npos) next = topic.size();
    levels.push_back(topic.substr(at, next - at));
  }
  return levels;
}

// The keys the platform requires, and every key its own with the type it takes.
void keyFaults(const nlohmann::json& c, const std::string& platform, std::string& faults) {
  const Schema schema = schemaOf(platform);
  for (const std::string& key : schema.required) {
    if (!c.contains(key)) addFault(faults, "no " + key);
  }
  for (const auto& [key, value] : c.items()) {
    const auto allowed = schema.keys.find(key);
    if (allowed == schema.keys.end()) {
      addFault(faults, "key " + key + " is not " + platform + "'s");
    } else if (!isKind(value, allowed->second)) {
      addFault(faults, key + " has the wrong type");
    }
  }
}

// The rules of single platforms and keys beyond their types.
void platformFaults(const nlohmann::json& c, const std::string& platform, std::string& faults) {
  if (c.contains("object_id")) addFault(faults, "object_id is deprecated");
  if (platform == "image" && c.contains("image_topic") == c.contains("url_topic")) {
    addFault(faults, "image_topic or url_topic");
  }
  if (platform == "event" && c.contains("event_types")) {
    for (const auto& t : c["event_types"]) {
      if (!t.is_string()) addFault(faults, "event_types holds a non-string");
    }
    if (c.contains("device_class") && c["device_class"].is_string()) {
      const std::string dc = c["device_class"];
      if (dc != "button" && dc != "doorbell" && dc != "motion") addFault(faults, "event device_class " + dc);
    }
  }
  if (c.contains("entity_category") && c["entity_category"] != "diagnostic" && c["entity_category"] != "config") {
    addFault(faults, "entity_category");
  }
}

// A config with a device: its unique_id, and the device's keys and identifiers.
void deviceFaults(const nlohmann::json& c, std::string& faults) {
  if (!c.contains("unique_id") || !c.contains("device")) {
    addFault(faults, "discovery with a device needs unique_id and device");
  }
  if (!c.contains("device") || !c["device"].is_object()) return;
  const auto& d = c["device"];
  const std::set<std::string> deviceKeys = {"configuration_url", "connections",    "hw_version", "identifiers",
                                            "manufacturer",      "model",          "model_id",   "name",
                                            "serial_number",     "suggested_area", "sw_version", "via_device"};
  for (const auto& [key, value] : d.items()) {
    if (!deviceKeys.count(key)) addFault(faults, "device key " + key);
    if (key != "identifiers" && key != "connections" && !value.is_string()) addFault(faults, "device " + key + " type");
  }
  if (!(d.contains("identifiers") &&
        (d["identifiers"].is_string() || (d["identifiers"].is_array() && !d["identifiers"].empty())))) {
    addFault(faults, "device without identifiers");
  }
}

// The origin: a name, and only the keys it takes.
void originFaults(const nlohmann::json& c, std::string& faults) {
  if (!c.contains("origin") || !c["origin"].is_object() || !c["origin"].contains("name") ||
      !c["origin"]["name"].is_string()) {
    addFault(faults, "origin without a name");
    return;
  }
  for (const auto& [key, value] : c["origin"].items()) {
    if (key != "name" && key != "sw_version" && key != "support_url") addFault(faults, "origin key " + key);
  }
}

// Availability as a list of topics, not also the single topic.
void availabilityFaults(const nlohmann::json& c, std::string& faults) {
  if (!c.contains("availability")) {
    addFault(faults, "no availability");
    return;
  }
  for (const auto& a : c["availability"]) {
    if (!a.is_object() || !a.contains("topic") || !a["topic"].is_string()) {
      addFault(faults, "availability without a topic");
    }
  }
  if (c.contains("availability_topic")) addFault(faults, "availability and availability_topic");
}

// default_entity_id: "<platform>.<object id>".
void entityIdFaults(const nlohmann::json& c, const std::string& platform, std::string& faults) {
  if (!c.contains("default_entity_id")) {
    addFault(faults, "no default_entity_id");
    return;
  }
  const std::string id = c["default_entity_id"];
  const size_t dot = id.find('.');
  if (dot == std::string::npos || id.substr(0, dot) != platform || !validObjectId(id.substr(dot + 1))) {
    addFault(faults, "default_entity_id " + id);
  }
}

// Every *_topic a topic to publish to: not empty, no wildcards.
void topicValueFaults(const nlohmann::json& c, std::string& faults) {
  for (const auto& [key, value] : c.items()) {
    const bool topicKey = key.size() > 6 && key.compare(key.size() - 6, 6, "_topic") == 0;
    if (topicKey && value.is_string()) {
      const std::string t = value;
      if (t.empty() || t.find_first_of("#+") != std::string::npos) addFault(faults, key + " '" + t + "'");
    }
  }
}

// Every fault of one config against the documented schema ("" when none).
std::string schemaFaults(const std::string& topic, const std::string& payload) {
  std::string faults;
  const std::vector<std::string> levels = topicLevels(topic);
  if (levels.size() < 4 || levels.size() > 5 || levels.back() != "config") return "topic " + topic;
  const std::string platform = levels[1];
  for (size_t i = 2; i + 1 < levels.size(); ++i) {
    if (!plainId(levels[i])) addFault(faults, "topic level '" + levels[i] + "'");
  }
  const nlohmann::json c = nlohmann::json::parse(payload, nullptr, false);
  if (!c.is_object()) return "not a JSON object";
  keyFaults(c, platform, faults);
  platformFaults(c, platform, faults);
  deviceFaults(c, faults);
  originFaults(c, faults);
  availabilityFaults(c, faults);
  entityIdFaults(c, platform, faults);
  topicValueFaults(c, faults);
  return faults;
}

// The site of the discovery tests: one camera at the front door.
DiscoverySite frontDoor() {
  DiscoverySite site;
  site.camera = "Front door";
  site.cameraId = "Front_door";
  site.prefix = "zve-face/Front_door";
  site.discoveryPrefix = "homeassistant";
  site.peopleTopic = "zve-face/people";
  return site;
}

// The schema check itself: a sound event config, broken one rule at a time,
// is refused for that rule (else a passing discovery test proves nothing).
TEST(Discovery, SchemaCheckFindsEachFault) {
  DiscoverySite site = frontDoor();
  site.snapshots = true;
  std::string topic, payload;
  for (const auto& [t, p] : cameraDiscovery(site)) {
    if (t.find("/event/") != std::string::npos) std::tie(topic, payload) = std::tie(t, p);
  }
  ASSERT_FALSE(payload.empty());
  ASSERT_EQ(schemaFaults(topic, payload), "") << payload;
  const nlohmann::json sound = nlohmann::json::parse(payload);
  using Edit = std::function<void(nlohmann::json&)>;
  const struct {
    Edit edit;
    std::string fault;
  } cases[] = {
      {[](nlohmann::json& c) { c.erase("event_types"); }, "no event_types"},
      {[](nlohmann::json& c) { c["colour"] = "red"; }, "key colour is not event's"},
      {[](nlohmann::json& c) { c["qos"] = "1"; }, "qos has the wrong type"},
      {[](nlohmann::json& c) { c["object_id"] = "x"; }, "object_id is deprecated"},
      {[](nlohmann::json& c) {
         c["event_types"] = {"visitor", 3};
       },
       "event_types holds a non-string"},
      {[](nlohmann::json& c) { c["device_class"] = "alarm"; }, "event device_class alarm"},
      {[](nlohmann::json& c) { c["entity_category"] = "primary"; }, "entity_category"},
      {[](nlohmann::json& c) { c.erase("unique_id"); }, "needs unique_id and device"},
      {[](nlohmann::json& c) { c["device"]["colour"] = "red"; }, "device key colour"},
      {[](nlohmann::json& c) { c["device"]["model"] = 7; }, "device model type"},
      {[](nlohmann::json& c) { c["device"]["identifiers"] = nlohmann::json::array(); }, "device without identifiers"},
      {[](nlohmann::json& c) { c["origin"].erase("name"); }, "origin without a name"},
      {[](nlohmann::json& c) { c["origin"]["colour"] = "red"; }, "origin key colour"},
      {[](nlohmann::json& c) { c.erase("availability"); }, "no availability"},
      {[](nlohmann::json& c) {
         c["availability"] = {{{"payload", "x"}}};
       },
       "availability without a topic"},
      {[](nlohmann::json& c) { c["availability_topic"] = "a/b"; }, "availability and availability_topic"},
      {[](nlohmann::json& c) { c.erase("default_entity_id"); }, "no default_entity_id"},
      {[](nlohmann::json& c) { c["default_entity_id"] = "sensor.front_door"; }, "default_entity_id sensor.front_door"},
      {[](nlohmann::json& c) { c["default_entity_id"] = "event.Front__door"; }, "default_entity_id event.Front__door"},
      {[](nlohmann::json& c) { c["state_topic"] = "zve-face/+/alerts"; }, "state_topic 'zve-face/+/alerts'"},
  };
  for (const auto& one : cases) {
    nlohmann::json c = sound;
    one.edit(c);
    EXPECT_NE(schemaFaults(topic, c.dump()).find(one.fault), std::string::npos) << one.fault << ": " << c.dump();
  }
  // The topic: four or five levels ending in config, plain ids in between.
  EXPECT_EQ(schemaFaults("homeassistant/event/x", payload), "topic homeassistant/event/x");
  EXPECT_NE(schemaFaults("homeassistant/event/front door/config", payload).find("topic level 'front door'"),
            std::string::npos);
  EXPECT_EQ(schemaFaults(topic, "[1]"), "not a JSON object");
}

TEST(Discovery, PayloadsFollowTheDocumentedSchema) {
  DiscoverySite site = frontDoor();
  site.quietSeconds = 90;
  std::vector<DiscoveryMessage> all;
  for (bool snapshots : {false, true}) {
    site.snapshots = snapshots;
    const std::vector<DiscoveryMessage> camera = cameraDiscovery(site);
    std::set<std::string> platforms;
    for (const auto& [topic, payload] : camera) {
      if (payload.empty()) {
        // Only the face image is withdrawn, and only without snapshots.
        EXPECT_FALSE(snapshots) << topic;
        EXPECT_NE(topic.find("/image/"), std::string::npos) << topic;
        continue;
      }
      EXPECT_EQ(schemaFaults(topic, payload), "") << topic << " " << payload;
      platforms.insert(topic.substr(14, topic.find('/', 14) - 14));
      if (snapshots) all.emplace_back(topic, payload);
    }
    EXPECT_EQ(platforms, snapshots ? (std::set<std::string>{"event", "image", "sensor"})
                                   : (std::set<std::string>{"event", "sensor"}));
  }
  // The people in view carry their list as attributes; the event entity
  // knows the visitor and unknown-face types.
  for (const auto& [topic, payload] : all) {
    const auto c = nlohmann::json::parse(payload);
    if (topic.find("/people_in_view/") != std::string::npos) {
      EXPECT_EQ(c["json_attributes_topic"], "zve-face/Front_door/present");
    }
    if (topic.find("/event/") != std::string::npos) {
      EXPECT_EQ(c["event_types"], nlohmann::json::array({"visitor", "unknown"}));
    }
  }

  // Names that are no topic or entity id, and names that differ only in
  // such characters: valid, distinct ids, the name kept for showing.
  const std::vector<std::pair<int, std::string>> people = {
      {0, "Franck"},
      {3, "Jo Ann"},
      {4, "Jo/Ann"},
      {5, "a#b+c"},
      {6, "Лена"},
      {7, "李小龍"},
      {8, "😀"},
      {9, "__x__"},
      {10, "Jo  Ann  "},
      {11, std::string(300, 'Z')},
      {999999999, "Ann"},
      {12, "../../x"},
      {13, "homeassistant/#"},
  };
  std::set<std::string> uniqueIds, entityIds, topics, stateTopics;
  for (const auto& [label, name] : people) {
    const auto [topic, payload] = personDiscovery(site, label, name);
    EXPECT_EQ(schemaFaults(topic, payload), "") << name << ": " << topic << " " << payload;
    const auto c = nlohmann::json::parse(payload);
    EXPECT_EQ(c["device"]["name"], name);
    EXPECT_EQ(c["off_delay"], 90);
    EXPECT_TRUE(c["name"].is_null());
    EXPECT_EQ(personLabelOfConfigTopic(site, topic), label) << topic;
    EXPECT_TRUE(uniqueIds.insert(c["unique_id"].get<std::string>()).second) << name;
    EXPECT_TRUE(entityIds.insert(c["default_entity_id"].get<std::string>()).second) << name;
    EXPECT_TRUE(topics.insert(topic).second) << name;
    EXPECT_TRUE(stateTopics.insert(c["state_topic"].get<std::string>()).second) << name;
  }
  // A rename keeps the ids; only the names change.
  const auto a = nlohmann::json::parse(personDiscovery(site, 3, "Jo Ann").second);
  const auto b = nlohmann::json::parse(personDiscovery(site, 3, "Joanne").second);
  EXPECT_EQ(a["unique_id"], b["unique_id"]);
  EXPECT_EQ(a["state_topic"], b["state_topic"]);
  EXPECT_EQ(b["device"]["name"], "Joanne");
  EXPECT_EQ(personEntityId(3, "Jo Ann"), "binary_sensor.zve_face_jo_ann_3");
  EXPECT_EQ(personEntityId(6, "Лена"), "binary_sensor.zve_face_person_6");
  for (const std::string other :
       {"homeassistant/binary_sensor/zve_face_person_/config", "homeassistant/binary_sensor/zve_face_person_1x/config",
        "homeassistant/sensor/zve_face_person_1/config", "homeassistant/binary_sensor/other_person_1/config",
        "homeassistant/binary_sensor/zve_face_person_1/config/x"}) {
    EXPECT_FALSE(personLabelOfConfigTopic(site, other).has_value()) << other;
  }
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A client of the broker once it listens (it takes a moment after its
// start), or nullptr after 5 s.
std::unique_ptr<MqttClient> connectedClient(const MqttOptions& options) {
  std::unique_ptr<MqttClient> client;
  waitFor(
      [&] {
        client = std::make_unique<MqttClient>(options);
        return client->counts().connected;
      },
      5);
  return client != nullptr && client->counts().connected ? std::move(client) : nullptr;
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
  EXPECT_EQ(publisher.counts().waiting, 3);  // e4, e5 and "new"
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
  const std::unique_ptr<MqttClient> subscriber = connectedClient(s);
  ASSERT_NE(subscriber, nullptr);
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
  EXPECT_TRUE(waitFor([&] { return publisher.counts().waiting == 0; }, 5)) << publisher.counts().waiting;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("is back; 4 queued events were dropped"), std::string::npos) << lines[1];
}

TEST(MqttClient, MessagesOverThePayloadLimitAreDroppedUnread) {
  if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "needs Debian's mosquitto";
  TempWorkDir dir;
  const int port = freePort();
  Broker broker(port);
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
  std::mutex mutex;
  std::vector<std::string> got, lines;
  MqttOptions s;
  s.url = url;
  s.subscriptions = {"big/#"};
  s.maxPayload = 100;
  s.onMessage = [&](const std::string&, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(payload);
  };
  s.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  };
  const std::unique_ptr<MqttClient> subscriber = connectedClient(s);
  ASSERT_NE(subscriber, nullptr);
  MqttOptions p;
  p.url = url;
  p.log = [](const std::string&) {};
  MqttClient publisher(p);
  publisher.publish("big/t", std::string(101, 'x'), 1, false);
  publisher.publish("big/t", std::string(100, 'y'), 1, false);
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !got.empty();
      },
      10));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(got, std::vector<std::string>{std::string(100, 'y')});
  // One line for the message dropped (the broker's start may add its own).
  const auto dropped = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("101 bytes on big/t is over the limit of 100 bytes") != std::string::npos;
  });
  EXPECT_EQ(dropped, 1) << ::testing::PrintToString(lines);
}

// What the broker holds retained, as a newcomer reads it (topic -> payload),
// once check accepts it or after 5 s.
std::map<std::string, std::string> retainedUntil(
    const std::string& url, const std::function<bool(const std::map<std::string, std::string>&)>& check) {
  std::map<std::string, std::string> held;
  static int round = 0;
  waitFor(
      [&] {
        std::mutex mutex;
        std::map<std::string, std::string> got;
        MqttOptions s;
        s.url = url;
        s.clientId = "test-retained-" + std::to_string(++round);
        s.subscriptions = {"#"};
        s.onRetained = [&](const std::string& topic, const std::string& payload) {
          std::lock_guard<std::mutex> lock(mutex);
          got[topic] = payload;
        };
        s.log = [](const std::string&) {};
        {
          MqttClient reader(s);
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          reader.finish();
        }
        held = got;
        return check(held);
      },
      5);
  return held;
}

TEST(MqttCameraEvents, GalleryChangesRefreshWhatIsRetained) {
  if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "needs Debian's mosquitto";
  TempWorkDir dir;
  const int port = freePort();
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
  Broker broker(port);
  MqttEventOptions o;
  o.broker.url = url;
  o.broker.log = [](const std::string&) {};
  o.camera = "cam";
  o.homeAssistant = true;
  o.snapshots = true;
  o.people = std::vector<std::pair<int, std::string>>{{0, "Ann"}, {1, "Bo"}};
  // The broker takes a moment to listen.
  std::unique_ptr<MqttCameraEvents> events;
  ASSERT_TRUE(waitFor(
      [&] {
        events = std::make_unique<MqttCameraEvents>(o);
        return events->client().counts().connected;
      },
      5));
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(90, 120, 150));
  zvehost::TrackEvent appeared{zvehost::TrackEvent::Kind::kAppeared, 1, cv::Rect2d(100, 80, 60, 60), {}};
  zvehost::TrackEvent named = appeared;
  named.kind = zvehost::TrackEvent::Kind::kNamed;
  named.identity.label = 0;
  named.identity.name = "Ann";
  named.identity.known = true;
  named.identity.similarity = 0.9;
  events->trackEvent(appeared, frame);
  events->trackEvent(named, frame);

  const std::string present = "zve-face/cam/present", snapshot = "zve-face/cam/snapshot";
  const auto presentOf = [&](const std::map<std::string, std::string>& held) {
    const auto p = held.find(present);
    return p == held.end() ? nlohmann::json::object() : nlohmann::json::parse(p->second, nullptr, false);
  };
  const auto deviceName = [&](const std::map<std::string, std::string>& held, int label) {
    const auto c = held.find("homeassistant/binary_sensor/zve_face_person_" + std::to_string(label) + "/config");
    return c == held.end() ? std::string() : nlohmann::json::parse(c->second)["device"]["name"].get<std::string>();
  };
  const auto lastNamed = [&](const std::map<std::string, std::string>& held) {
    const auto p = presentOf(held);
    return p.contains("last_named") && p["last_named"].is_string() ? p["last_named"].get<std::string>() : "";
  };
  auto held = retainedUntil(
      url, [&](const auto& h) { return lastNamed(h) == "Ann" && h.count(snapshot) && deviceName(h, 0) == "Ann"; });
  ASSERT_EQ(lastNamed(held), "Ann") << held[present];
  EXPECT_EQ(presentOf(held)["people"][0]["name"], "Ann") << held[present];
  EXPECT_EQ(held[snapshot].substr(0, 2), "\xff\xd8");

  // A rename: the new name everywhere, the face kept.
  events->galleryChanged({{0, "Anna"}, {1, "Bo"}});
  held = retainedUntil(url, [&](const auto& h) { return lastNamed(h) == "Anna" && deviceName(h, 0) == "Anna"; });
  EXPECT_EQ(presentOf(held)["people"][0]["name"], "Anna") << held[present];
  EXPECT_EQ(deviceName(held, 0), "Anna");
  EXPECT_TRUE(held.count(snapshot));

  // A removal: nobody named by the removed person, her face and her entity
  // gone, the other's kept.
  events->galleryChanged({{1, "Bo"}});
  held = retainedUntil(url, [&](const auto& h) { return !h.count(snapshot) && lastNamed(h).empty(); });
  const auto p = presentOf(held);
  EXPECT_TRUE(p["last_named"].is_null()) << held[present];
  ASSERT_EQ(p["count"], 1) << held[present];
  EXPECT_TRUE(p["people"][0]["name"].is_null()) << held[present];
  EXPECT_TRUE(p["people"][0]["label"].is_null()) << held[present];
  EXPECT_EQ(p["people"][0]["known"], false) << held[present];
  EXPECT_FALSE(held.count(snapshot));
  EXPECT_EQ(deviceName(held, 0), "");
  EXPECT_EQ(deviceName(held, 1), "Bo");

  const CameraEventSink::Delivery d = events->finish();
  EXPECT_EQ(d.waiting, 0);
  EXPECT_EQ(d.dropped, 0);
}

#endif

}  // namespace
