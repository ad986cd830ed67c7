// Face feature store: readEmbVecs line parsing, from well-formed lines to
// garbage.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lightened_zve.h"
#include "test_util.h"

namespace {

// A line as enrolment writes it.
std::string Line(const std::string& name, int label, const std::vector<float>& v) {
  std::string s = name + " " + std::to_string(label);
  char buf[64];
  for (float x : v) {
    std::snprintf(buf, sizeof buf, " %2.6f", static_cast<double>(x));
    s += buf;
  }
  return s;
}

std::vector<float> Values(int seed) {
  std::vector<float> v(128);
  for (int j = 0; j < 128; ++j) v[j] = static_cast<float>((seed * 131LL + j * 17) % 2001 - 1000) / 311.f;
  return v;
}

float Six(float v) { return static_cast<float>(std::strtod(Line("", 0, {v}).substr(2).c_str(), nullptr)); }

class FeatureStore : public ::testing::Test {
 protected:
  TempWorkDir dir;
  std::vector<faceVec_t> Read(const std::string& text, int* count = nullptr) {
    WriteFile("f.txt", text);
    int cc = -99;
    std::vector<faceVec_t> r = readEmbVecs("f.txt", cc);
    if (count) *count = cc;
    return r;
  }
};

TEST_F(FeatureStore, WrittenLinesReadBackRoundedToSixDecimals) {
  std::string text;
  for (int i = 0; i < 3; ++i) text += Line("dummy.jpg", i * 2, Values(i)) + "\n";
  int count = 0;
  std::vector<faceVec_t> r = Read(text, &count);
  ASSERT_EQ(r.size(), 3u);  // the final line feed adds no record
  EXPECT_EQ(count, 5);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].name, "dummy.jpg");
    EXPECT_EQ(r[i].label, i * 2);
    const std::vector<float> v = Values(i);
    for (int j = 0; j < 128; ++j) ASSERT_EQ(r[i].feature[j], Six(v[j])) << i << "," << j;
  }
}

TEST_F(FeatureStore, ClassCountTable) {
  struct Case {
    std::vector<int> labels;
    int want;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4}, 5}, {{}, 1}, {{-3, -1}, 1}, {{0}, 1}, {{7, 2}, 8}, {{2147483647}, 2147483647},
  };
  for (const Case& c : cases) {
    std::string text;
    for (int l : c.labels) text += Line("dummy.jpg", l, Values(l)) + "\n";
    int count = 0;
    std::vector<faceVec_t> r = Read(text, &count);
    EXPECT_EQ(r.size(), c.labels.size());
    EXPECT_EQ(count, c.want);
  }
  int count = -5;
  EXPECT_TRUE(readEmbVecs("no/such/file.txt", count).empty());
  EXPECT_EQ(count, 1);
}

TEST_F(FeatureStore, NameWithSpacesAndLastLineWithoutFeed) {
  std::vector<faceVec_t> r = Read(Line("my face photo.jpg", 3, Values(1)) + "\n" + Line("x", 4, Values(2)));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "my face photo.jpg");
  EXPECT_EQ(r[0].label, 3);
  EXPECT_EQ(r[1].name, "x");
  EXPECT_EQ(r[1].label, 4);
  EXPECT_EQ(r[1].feature[127], Six(Values(2)[127]));
}

TEST_F(FeatureStore, BlankLineIsAnEmptyRecord) {
  std::vector<faceVec_t> r = Read(Line("dummy.jpg", 1, Values(1)) + "\n\n" + Line("dummy.jpg", 2, Values(2)) + "\n");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].name, "");
  EXPECT_EQ(r[1].label, 0);
  for (float v : r[1].feature) ASSERT_EQ(v, 0.f);
  EXPECT_EQ(r[2].label, 2);
}

TEST_F(FeatureStore, TrailingSpaceShiftsFields) {
  std::vector<float> v = Values(5);
  v[0] = 3.75f;
  std::vector<faceVec_t> r = Read(Line("dummy.jpg", 6, v) + " \n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].feature[127], 0.f);
  for (int k = 0; k < 127; ++k) ASSERT_EQ(r[0].feature[k], Six(v[k + 1])) << k;
  EXPECT_EQ(r[0].label, 3);  // integer part of the first value
  EXPECT_EQ(r[0].name, "dummy.jpg 6");
}

TEST_F(FeatureStore, CarriageReturnAndTabs) {
  std::vector<float> v = Values(3);
  std::vector<faceVec_t> r = Read(Line("dummy.jpg", 2, v) + "\r\n" + "a\tb 1" + Line("", 0, v).substr(2) + "\n");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].feature[127], Six(v[127]));  // "\r" after the number is ignored
  EXPECT_EQ(r[0].label, 2);
  EXPECT_EQ(r[1].name, "a\tb");  // a tab does not separate fields
  EXPECT_EQ(r[1].label, 1);
}

// Lines with fewer than 129 spaces: one record each, missing tokens are
// empty (0), and nothing outside the line is read.
TEST_F(FeatureStore, ShortLinesTable) {
  struct Case {
    const char* what;
    std::string line;
    std::string name;
    int label;
    float last, first;  // feature[127], feature[0]
  };
  // clang-format off
  const Case cases[] = {
      {"one token", "12.5", "", 0, 12.5f, 0.f},
      {"two tokens", "7 0.25", "", 0, 0.25f, 0.f},
      {"leading space", " 1.5", "", 0, 1.5f, 0.f},
      {"only spaces", "     ", "", 0, 0.f, 0.f},
      {"text", "not a number at all", "", 0, 0.f, 0.f},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<faceVec_t> r = Read(c.line + "\n");
    ASSERT_EQ(r.size(), 1u) << c.what;
    EXPECT_EQ(r[0].name, c.name) << c.what;
    EXPECT_EQ(r[0].label, c.label) << c.what;
    EXPECT_EQ(r[0].feature[127], c.last) << c.what;
    EXPECT_EQ(r[0].feature[0], c.first) << c.what;
  }
  // 128 values and a label but no name: the label is the first token.
  std::vector<faceVec_t> r = Read(Line("", 9, Values(1)).substr(1) + "\n");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].label, 9);
  EXPECT_EQ(r[0].name, "");
}

TEST_F(FeatureStore, GarbageLongLinesAndHugeNumbers) {
  std::mt19937 rng(11);
  std::string bin;
  for (int i = 0; i < 20000; ++i) bin.push_back(static_cast<char>(rng() & 0xff));
  std::string text = bin + "\n" + std::string(300000, '9') + "\n" + "1e999 -1e300 1e300 nan inf";
  int count = 0;
  std::vector<faceVec_t> r = Read(text, &count);
  size_t lines = 1;
  for (char ch : bin) lines += ch == '\n';
  ASSERT_EQ(r.size(), lines + 2);
  const faceVec_t& last = r.back();
  EXPECT_TRUE(std::isinf(last.feature[127]));
  EXPECT_TRUE(std::isnan(last.feature[126]));
  EXPECT_TRUE(std::isinf(last.feature[125]) && last.feature[125] > 0);  // 1e300 narrows to +inf
  EXPECT_TRUE(std::isinf(last.feature[124]) && last.feature[124] < 0);
  EXPECT_TRUE(std::isinf(last.feature[123]));
  EXPECT_EQ(last.feature[122], 0.f);
  EXPECT_TRUE(std::isinf(r[r.size() - 2].feature[127]));  // 300000 nines
}

}  // namespace
