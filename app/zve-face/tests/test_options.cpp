// The options every command shares (cli/options), the pictures named on the
// command line and the CSV table (cli/pictures).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/common.h"
#include "base/options.h"
#include "base/pictures.h"

namespace fs = std::filesystem;
using namespace zvecli;
using zvehost::CropMode;

namespace {

// Parses `args` (after the command name) the way a command does.
bool parse(CLI::App& app, std::vector<std::string> args) {
  args.insert(args.begin(), {"zve-face", "test"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return parseCommand(app, static_cast<int>(argv.size()), argv.data(), 2);
}

std::string usageMessage(CLI::App& app, const std::vector<std::string>& args) {
  try {
    parse(app, args);
  } catch (const UsageError& e) {
    EXPECT_FALSE(e.help().empty()) << "a usage error carries the command's help";
    return e.what();
  }
  return "(accepted)";
}

struct Shared {
  CLI::App app{"", "zve-face test"};
  std::string out = "out";
  std::optional<CropMode> crop;
  double zoom = -1;
  DecisionOptions decision;
  std::vector<std::string> pictures;
  Shared() {
    setUpCommand(app, "test command\n");
    addOut(app, out, "DIR", "out");
    addCrop(app, crop);
    addZoom(app, zoom);
    addDecision(app, decision);
    addPictures(app, pictures);
  }
};

TEST(Options, DefaultsWhenNothingIsGiven) {
  Shared s;
  ASSERT_TRUE(parse(s.app, {"a.jpg", "b.jpg"}));
  EXPECT_EQ(s.out, "out");
  EXPECT_FALSE(s.crop.has_value());
  EXPECT_EQ(s.zoom, kStillZoom);
  EXPECT_FALSE(s.decision.probability || s.decision.similarity || s.decision.margin);
  EXPECT_EQ(s.pictures, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  const zvehost::DecisionThresholds saved{0.3, 0.6, 0.1};
  const zvehost::DecisionThresholds kept = s.decision.over(saved);
  EXPECT_EQ(kept.probability, 0.3);
  EXPECT_EQ(kept.similarity, 0.6);
  EXPECT_EQ(kept.margin, 0.1);
}

TEST(Options, ValuesAndTheirSpellings) {
  Shared s;
  ASSERT_TRUE(parse(s.app, {"--out", "d", "--square", "--zoom=0", "--similarity", "-0.25", "--threshold", "1",
                            "--margin", "0", "x.png", "--", "--odd-name.jpg"}));
  EXPECT_EQ(s.out, "d");
  EXPECT_EQ(s.crop, CropMode::kSquare);
  EXPECT_EQ(s.zoom, 0.0);
  const zvehost::DecisionThresholds t = s.decision.over({});
  EXPECT_EQ(t.probability, 1.0);
  EXPECT_EQ(t.similarity, -0.25);
  EXPECT_EQ(t.margin, 0.0);
  EXPECT_EQ(s.pictures, (std::vector<std::string>{"x.png", "--odd-name.jpg"}));
  Shared last;
  ASSERT_TRUE(parse(last.app, {"--square", "--crop", "aligned", "p.jpg", "q.jpg", "--zoom", "1", "--zoom", "2"}));
  EXPECT_EQ(last.crop, CropMode::kAligned) << "the last crop option given counts";
  EXPECT_EQ(last.zoom, 2.0) << "and the last value of an option given twice";
  EXPECT_EQ(last.pictures, (std::vector<std::string>{"p.jpg", "q.jpg"}));
}

TEST(Options, MistakesNameTheOptionAndTheValue) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--zoom", "5"}, "--zoom takes a number from 0 to 4, not '5'"},
      {{"--zoom", "1.4x"}, "--zoom takes a number from 0 to 4, not '1.4x'"},
      {{"--similarity", "-1.5"}, "--similarity takes a number from -1 to 1, not '-1.5'"},
      {{"--threshold", "nan"}, "--threshold takes a number from 0 to 1, not 'nan'"},
      {{"--margin", "3"}, "--margin takes a number from 0 to 2, not '3'"},
      {{"--crop", "round"}, "--crop takes aligned or square, not 'round'"},
      {{"--out", ""}, "--out needs a folder"},
      {{"--frobnicate", "a.jpg"}, "unknown option --frobnicate"},
  };
  for (const auto& c : cases) {
    Shared s;
    EXPECT_EQ(usageMessage(s.app, c.args), c.message);
  }
  Shared missing;
  EXPECT_NE(usageMessage(missing.app, {"a.jpg", "--zoom"}), "(accepted)") << "a value left out";
}

TEST(Options, HelpIsAnswerNotMistake) {
  for (const char* help : {"--help", "-h"}) {
    Shared s;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(parse(s.app, {"a.jpg", help}));
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("test command"), std::string::npos);
    EXPECT_NE(text.find("--similarity"), std::string::npos);
  }
}

TEST(Options, WholeNumbersAndSeconds) {
  CLI::App app{"", "zve-face test"};
  setUpCommand(app, "");
  long long queue = 4;
  double from = 0;
  addWhole(app, "--queue", queue, 1, 64, "queue");
  addSeconds(app, "--from", from, "from");
  ASSERT_TRUE(parse(app, {"--queue", "64", "--from", "1:05.5"}));
  EXPECT_EQ(queue, 64);
  EXPECT_DOUBLE_EQ(from, 65.5);
  for (const char* bad : {"0", "65", "4.5", "", "-1", "9999999999999999999999"}) {
    EXPECT_EQ(usageMessage(app, {"--queue", bad}),
              std::string("--queue takes a whole number from 1 to 64, not '") + bad + "'");
  }
  EXPECT_EQ(usageMessage(app, {"--from", "1:xx"}), "--from takes seconds (e.g. 12.5 or 1:05), not '1:xx'");
}

class Folder : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zve-options-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string touch(const std::string& relative) {
    const fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
  fs::path root_;
};

TEST_F(Folder, PicturesOfFoldersAreFoundInSubfoldersInPathOrder) {
  const std::string b = touch("set/b.JPG"), a2 = touch("set/a/2.png"), a1 = touch("set/a/1.jpeg");
  const std::string c = touch("set/c/deep/er/x.webp");
  touch("set/notes.txt");
  touch("set/a/clip.mp4");
  const std::string lone = touch("lone.gif");  // named: taken as it is, read (and refused) later
  const auto found = picturesOf({lone, (root_ / "set").string()});
  EXPECT_EQ(found, (std::vector<std::string>{lone, a1, a2, b, c}));
  EXPECT_EQ(picturesOf({(root_ / "set").string()}), picturesOf({(root_ / "set").string()}));
}

TEST_F(Folder, AFolderWithoutPicturesIsAFailureThatNamesIt) {
  touch("empty/readme.txt");
  const std::string folder = (root_ / "empty").string();
  try {
    picturesOf({folder});
    FAIL() << "no error for a folder without pictures";
  } catch (const zvehost::HostError& e) {
    EXPECT_NE(std::string(e.what()).find(folder + ": no picture in the folder"), std::string::npos) << e.what();
  }
}

TEST_F(Folder, CsvFieldsAreQuotedOnlyWhenTheyMustBe) {
  EXPECT_EQ(csvField("plain name"), "plain name");
  EXPECT_EQ(csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
  EXPECT_EQ(csvNumber(0.5), "0.5000");
  const std::string path = (root_ / "t.csv").string();
  {
    CsvTable table(path, {"picture", "face"});
    table.row({"x,1.jpg", "1"});
    table.close();
  }
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "picture,face\n\"x,1.jpg\",1\n");
  EXPECT_THROW(CsvTable((root_ / "no/such/folder/t.csv").string(), {"a"}), zvehost::HostError);
}

}  // namespace
