// Proposal decoding, box geometry and non-maximum suppression.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtcnn_zve.h"

namespace {

FACE_BOUNDINGBOX Box(float x1, float y1, float x2, float y2, float score = 0.f) {
  FACE_BOUNDINGBOX b{};
  b.xmin = x1;
  b.ymin = y1;
  b.xmax = x2;
  b.ymax = y2;
  b.score = score;
  return b;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------- post

TEST(Post, TwoClassSoftmaxTable) {
  struct Case {
    std::vector<float> in;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0.5f, 0.5f}},
      {{0, 0, 2, -2}, {0.880797f, 0.119203f}},
      {{0, 0, 0, 0, 7}, {0.5f, 0.5f}},  // odd n: two outputs, fifth input unused
      {{1.5f, -3.f}, {0.0109869f}},
  };
  for (const Case& c : cases) {
    std::vector<float> in = c.in, before = c.in;
    std::vector<float> out(c.want.size() + 1, -7.f);  // one guard value
    post(in.data(), static_cast<int>(in.size()), out.data());
    for (size_t k = 0; k < c.want.size(); ++k) EXPECT_NEAR(out[k], c.want[k], 1e-6) << k;
    EXPECT_EQ(out.back(), -7.f) << "wrote past n / 2";
    EXPECT_EQ(in, before) << "input changed";
  }
}

TEST(Post, SingleLogitNothingWritten) {
  float in[1] = {3.f}, out[1] = {-1.f};
  post(in, 1, out);
  post(in, 0, out);
  post(in, -4, out);
  EXPECT_EQ(out[0], -1.f);
}

TEST(Post, OverflowingFaceLogitIsNaNAndDecodingDropsIt) {
  float in[4] = {0.f, 0.f, 100.f, 1.f};  // exp(100) overflows float
  float prob[2];
  post(in, 4, prob);
  EXPECT_TRUE(std::isnan(prob[0]));
  EXPECT_NEAR(prob[1], 0.731059f, 1e-6);
  float reg[8] = {};
  // One map row, two columns: the NaN position is not kept.
  std::vector<FACE_BOUNDINGBOX> boxes = generateBoundingBox({1, 2, prob}, {1, 2, reg}, 1.f, 0.6f);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].xmin, 3.f);  // column 1
}

// ---------------------------------------------------------------- SwapAxis0_2

TEST(SwapAxis, Table) {
  struct Case {
    int d0, d1, d2;
    std::vector<float> want;
  };
  const Case cases[] = {
      {2, 3, 1, {0, 3, 1, 4, 2, 5}},  // 2 x 3 -> its 3 x 2 transpose
      {1, 1, 3, {0, 1, 2}},
      {2, 2, 3, {0, 6, 3, 9, 1, 7, 4, 10, 2, 8, 5, 11}},
  };
  for (const Case& c : cases) {
    const int n = c.d0 * c.d1 * c.d2;
    std::vector<float> in(n);
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>(i);
    std::vector<float> out(n + 1, kNaN);
    SwapAxis0_2(in.data(), out.data(), c.d0, c.d1, c.d2);
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[i], c.want[i]) << c.d0 << "x" << c.d1 << "x" << c.d2 << " @" << i;
    EXPECT_TRUE(std::isnan(out[n]));
  }
}

TEST(SwapAxis, NonPositiveSizeWritesNothing) {
  float in[6] = {1, 2, 3, 4, 5, 6};
  float out[6] = {-1, -1, -1, -1, -1, -1};
  SwapAxis0_2(in, out, 0, 2, 3);
  SwapAxis0_2(in, out, 2, -1, 3);
  SwapAxis0_2(in, out, 2, 3, 0);
  for (float v : out) EXPECT_EQ(v, -1.f);
}

// ---------------------------------------------------------------- generateBoundingBox

// A map of H x W with score p at (r, c) and regression planes q*1000 + r*W + c,
// both stored column by column.
struct Maps {
  int H, W;
  std::vector<float> score, reg;
  Maps(int h, int w) : H(h), W(w), score(h * w, 0.f), reg(4 * h * w) {
    for (int q = 0; q < 4; ++q)
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) reg[q * H * W + c * H + r] = q * 1000.f + r * W + c;
  }
  void Set(int r, int c, float p) { score[c * H + r] = p; }
  output_info S() { return {H, W, score.data()}; }
  output_info R() { return {H, W, reg.data()}; }
};

TEST(GenerateBoundingBox, ScaleRoundedToFiveDecimals) {
  struct Case {
    float scale;
    int r, c;
    float want[4];
  };
  // clang-format off
  const Case cases[] = {
      {0.6f, 0, 1, {5, 1, 23, 20}},   // 3 / 0.6 is exactly 5 in double
      {0.6f, 0, 0, {1, 1, 20, 20}},
      {1.0f, 2, 3, {7, 5, 18, 16}},
      {0.3f, 1, 1, {10, 10, 46, 46}},  // 14 / 0.3 = 46.67 truncates
  };
  // clang-format on
  for (const Case& k : cases) {
    Maps m(3, 4);
    m.Set(k.r, k.c, 0.6f);  // exactly the threshold: kept
    std::vector<FACE_BOUNDINGBOX> b = generateBoundingBox(m.S(), m.R(), k.scale, 0.6f);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].xmin, k.want[0]);
    EXPECT_EQ(b[0].ymin, k.want[1]);
    EXPECT_EQ(b[0].xmax, k.want[2]);
    EXPECT_EQ(b[0].ymax, k.want[3]);
    EXPECT_EQ(b[0].score, 0.6f);
    const float at = static_cast<float>(k.r * 4 + k.c);
    EXPECT_EQ(b[0].dxmin, at);
    EXPECT_EQ(b[0].dymin, 1000.f + at);
    EXPECT_EQ(b[0].dxmax, 2000.f + at);
    EXPECT_EQ(b[0].dymax, 3000.f + at);
  }
}

TEST(GenerateBoundingBox, ScanOrderIsRowsThenColumns) {
  Maps m(3, 3);
  m.Set(2, 0, 0.9f);
  m.Set(0, 2, 0.7f);
  m.Set(0, 1, 0.8f);
  m.Set(1, 1, 0.59999f);  // below threshold
  m.Set(1, 0, kNaN);
  std::vector<FACE_BOUNDINGBOX> b = generateBoundingBox(m.S(), m.R(), 1.f, 0.6f);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].score, 0.8f);  // (0, 1)
  EXPECT_EQ(b[1].score, 0.7f);  // (0, 2)
  EXPECT_EQ(b[2].score, 0.9f);  // (2, 0)
  EXPECT_EQ(b[2].ymin, 5.f);
}

TEST(GenerateBoundingBox, EmptyResults) {
  Maps one(1, 1);
  one.Set(0, 0, 0.5f);
  EXPECT_TRUE(generateBoundingBox(one.S(), one.R(), 1.f, 0.6f).empty());
  Maps m(2, 2);
  m.Set(0, 0, 1.f);
  EXPECT_TRUE(generateBoundingBox({0, 2, m.score.data()}, {0, 2, m.reg.data()}, 1.f, 0.6f).empty());
  EXPECT_TRUE(generateBoundingBox({2, -1, m.score.data()}, {2, -1, m.reg.data()}, 1.f, 0.6f).empty());
  // Maps that disagree on their shape are refused rather than overread.
  EXPECT_TRUE(generateBoundingBox(m.S(), {1, 1, m.reg.data()}, 1.f, 0.6f).empty());
  EXPECT_TRUE(generateBoundingBox({2, 2, nullptr}, m.R(), 1.f, 0.6f).empty());
  EXPECT_EQ(generateBoundingBox(m.S(), m.R(), 1.f, 0.6f).size(), 1u);
}

TEST(GenerateBoundingBox, LargestMapKeepsEveryPosition) {
  Maps m(139, 187);
  std::fill(m.score.begin(), m.score.end(), 0.75f);
  std::vector<FACE_BOUNDINGBOX> b = generateBoundingBox(m.S(), m.R(), 0.0433f, 0.6f);
  ASSERT_EQ(b.size(), 139u * 187u);
  EXPECT_EQ(b.back().xmin, std::trunc((2.0 * 186 + 1) / 0.0433));
  EXPECT_EQ(b.back().dymax, 3000.f + 138 * 187 + 186);
}

// ---------------------------------------------------------------- geometry

TEST(Bbreg, MovesCornersByInclusiveSize) {
  FACE_BOUNDINGBOX b = Box(10, 20, 29, 29, 0.9f);  // 20 wide, 10 high
  for (int i = 0; i < 10; ++i) b.landmark[i] = static_cast<float>(i);
  FACE_BOUNDINGBOX same = bbreg(b);
  EXPECT_EQ(0, memcmp(&same, &b, sizeof b));

  b.dxmin = -0.5f;
  b.dymin = 0.25f;
  b.dxmax = 0.1f;
  b.dymax = 0.1f;
  const FACE_BOUNDINGBOX in = b;
  FACE_BOUNDINGBOX r = bbreg(b);
  EXPECT_EQ(r.xmin, 0.f);
  EXPECT_EQ(r.ymin, 22.5f);
  EXPECT_EQ(r.xmax, 29.f + 0.1f * 20.f);
  EXPECT_EQ(r.ymax, 29.f + 0.1f * 10.f);
  EXPECT_EQ(r.score, 0.9f);
  EXPECT_EQ(r.dxmin, -0.5f);
  EXPECT_EQ(r.landmark[9], 9.f);
  EXPECT_EQ(0, memcmp(&in, &b, sizeof b)) << "argument changed";
}

TEST(Rerec, SquaresAroundCentre) {
  struct Case {
    float in[4], want[4];
  };
  const Case cases[] = {
      {{10, 20, 30, 60}, {0, 20, 40, 60}},
      {{0, 0, 40, 20}, {0, -10, 40, 30}},
      {{5, 5, 15, 15}, {5, 5, 15, 15}},
      {{7, 9, 7, 9}, {7, 9, 7, 9}},
      {{0.5f, 0.25f, 3.5f, 1.25f}, {0.5f, -0.75f, 3.5f, 2.25f}},
  };
  for (const Case& c : cases) {
    FACE_BOUNDINGBOX b = Box(c.in[0], c.in[1], c.in[2], c.in[3], 0.3f);
    b.dxmax = 0.125f;
    FACE_BOUNDINGBOX r = rerec(b);
    EXPECT_EQ(r.xmin, c.want[0]);
    EXPECT_EQ(r.ymin, c.want[1]);
    EXPECT_EQ(r.xmax, c.want[2]);
    EXPECT_EQ(r.ymax, c.want[3]);
    EXPECT_EQ(r.score, 0.3f);
    EXPECT_EQ(r.dxmax, 0.125f);
  }
}

TEST(Padding, Table) {
  struct Case {
    float box[4];
    int w, h;
    // src_x, src_y, dst_x, dst_y, dst_x_end, dst_y_end, src_x_end, src_y_end, box_w, box_h
    float want[10];
  };
  const Case cases[] = {
      {{10, 20, 49, 59}, 640, 480, {9, 19, 0, 0, 39, 39, 48, 58, 40, 40}},
      {{-5, 10, 30, 45}, 640, 480, {0, 9, 6, 0, 35, 35, 29, 44, 36, 36}},
      {{1, 1, 10, 10}, 640, 480, {0, 0, 0, 0, 9, 9, 9, 9, 10, 10}},
      {{0, 0, 9, 9}, 640, 480, {0, 0, 1, 1, 9, 9, 8, 8, 10, 10}},
      {{600, 440, 640, 480}, 640, 480, {599, 439, 0, 0, 40, 40, 639, 479, 41, 41}},
      {{600, 440, 641, 481}, 640, 480, {599, 439, 0, 0, 39, 39, 638, 478, 42, 42}},
      {{620, 100, 650, 130}, 640, 480, {619, 99, 0, 0, 19, 30, 638, 129, 31, 31}},
      {{-40, 5, -10, 20}, 640, 480, {0, 4, 41, 0, 30, 15, 0, 19, 31, 16}},
  };
  for (const Case& c : cases) {
    pad_info p = padding(Box(c.box[0], c.box[1], c.box[2], c.box[3]), c.w, c.h);
    const float got[10] = {p.src_x,     p.src_y,     p.dst_x,     p.dst_y, p.dst_x_end,
                           p.dst_y_end, p.src_x_end, p.src_y_end, p.box_w, p.box_h};
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(got[i], c.want[i]) << "box (" << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3]
                                   << ") field " << i;
    if (p.dst_x <= p.dst_x_end && p.dst_y <= p.dst_y_end) {
      // Source and destination ranges hold the same number of columns / rows.
      EXPECT_EQ(p.src_x_end - p.src_x, p.dst_x_end - p.dst_x);
      EXPECT_EQ(p.src_y_end - p.src_y, p.dst_y_end - p.dst_y);
    }
  }
}

// ---------------------------------------------------------------- ArgSort and NMS

TEST(ArgSort, AscendingIndices) {
  float v[] = {0.3f, -1.f, 2.f, 0.f, 1.5f};
  EXPECT_EQ(ArgSort(v, 5), (std::vector<int>{1, 3, 0, 4, 2}));
  EXPECT_TRUE(ArgSort(v, 0).empty());
  float eq[] = {1.f, 1.f, 0.f};
  std::vector<int> o = ArgSort(eq, 3);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0], 2);
  EXPECT_EQ(o[1] + o[2], 1);
}

TEST(Nms, OverlapTable) {
  struct Case {
    const char* what;
    FACE_BOUNDINGBOX a, b;  // a scores higher
    const char* method;
    float threshold;
    size_t kept;
  };
  const Case cases[] = {
      {"identical boxes", Box(0, 0, 9, 9, 0.9f), Box(0, 0, 9, 9, 0.8f), "Union", 0.5f, 1},
      {"min overlap exactly at threshold", Box(0, 0, 9, 9, 0.9f), Box(5, 0, 14, 9, 0.8f), "MIN", 0.5f, 2},
      {"min overlap above threshold", Box(0, 0, 9, 9, 0.9f), Box(5, 0, 14, 9, 0.8f), "MIN", 0.49f, 1},
      {"union one third at 0.5", Box(0, 0, 9, 9, 0.9f), Box(5, 0, 14, 9, 0.8f), "Union", 0.5f, 2},
      {"union one third at 0.3", Box(0, 0, 9, 9, 0.9f), Box(5, 0, 14, 9, 0.8f), "Union", 0.3f, 1},
      {"disjoint at 0", Box(0, 0, 9, 9, 0.9f), Box(10, 0, 19, 9, 0.8f), "UNION", 0.f, 2},
      {"disjoint min at 0", Box(0, 0, 9, 9, 0.9f), Box(10, 0, 19, 9, 0.8f), "MIN", 0.f, 2},
      {"one shared column, 10/190 > 0.05", Box(0, 0, 9, 9, 0.9f), Box(9, 0, 18, 9, 0.8f), "Union", 0.05f, 1},
      {"one shared column, 10/190 < 0.053", Box(0, 0, 9, 9, 0.9f), Box(9, 0, 18, 9, 0.8f), "Union", 0.053f, 2},
      {"inner box, union 0.25", Box(0, 0, 19, 19, 0.9f), Box(0, 0, 9, 9, 0.8f), "UNION", 0.7f, 2},
      {"inner box, min 1", Box(0, 0, 19, 19, 0.9f), Box(0, 0, 9, 9, 0.8f), "MIN", 0.7f, 1},
      {"lower-case min is union", Box(0, 0, 19, 19, 0.9f), Box(0, 0, 9, 9, 0.8f), "min", 0.7f, 2},
      {"empty method is union", Box(0, 0, 19, 19, 0.9f), Box(0, 0, 9, 9, 0.8f), "", 0.7f, 2},
      {"\"MIN \" is union", Box(0, 0, 19, 19, 0.9f), Box(0, 0, 9, 9, 0.8f), "MIN ", 0.7f, 2},
      // Degenerate zero-area boxes: 0 / 0 is NaN, which drops.
      {"NaN overlap drops", Box(0, 0, -1, -1, 0.9f), Box(0, 0, -1, -1, 0.8f), "MIN", 1.f, 1},
  };
  for (const Case& c : cases) {
    for (int swap = 0; swap < 2; ++swap) {  // input order does not matter
      std::vector<FACE_BOUNDINGBOX> in =
          swap ? std::vector<FACE_BOUNDINGBOX>{c.b, c.a} : std::vector<FACE_BOUNDINGBOX>{c.a, c.b};
      std::vector<FACE_BOUNDINGBOX> out = NonMaximumSuppression(in, c.threshold, c.method);
      ASSERT_EQ(out.size(), c.kept) << c.what;
      EXPECT_EQ(out[0].score, c.a.score) << c.what;
      if (c.kept == 2) {
        EXPECT_EQ(out[1].score, c.b.score) << c.what;
      }
    }
  }
}

TEST(Nms, EmptyAndSingleAndWholeRecords) {
  EXPECT_TRUE(NonMaximumSuppression({}, 0.5f, "Union").empty());
  FACE_BOUNDINGBOX b = Box(1.5f, 2, 30, 40, 0.7f);
  b.dymax = 0.25f;
  for (int i = 0; i < 10; ++i) b.landmark[i] = 100.f + i;
  std::vector<FACE_BOUNDINGBOX> out = NonMaximumSuppression({b}, 0.5f, "MIN");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(0, memcmp(&out[0], &b, sizeof b));
}

// The algorithm as written, index list and all, to compare the fast path to.
std::vector<FACE_BOUNDINGBOX> ReferenceNms(const std::vector<FACE_BOUNDINGBOX>& boxes, float t, bool use_min) {
  std::vector<FACE_BOUNDINGBOX> result;
  std::vector<int> order(boxes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return boxes[a].score < boxes[b].score; });
  auto area = [](const FACE_BOUNDINGBOX& b) { return (b.xmax - b.xmin + 1) * (b.ymax - b.ymin + 1); };
  while (!order.empty()) {
    const int m = order.back();
    order.pop_back();
    result.push_back(boxes[m]);
    std::vector<int> next;
    for (int j : order) {
      const FACE_BOUNDINGBOX &M = boxes[m], &J = boxes[j];
      float iw = std::min(M.xmax, J.xmax) - std::max(M.xmin, J.xmin) + 1;
      float ih = std::min(M.ymax, J.ymax) - std::max(M.ymin, J.ymin) + 1;
      if (!(iw > 0)) iw = 0;
      if (!(ih > 0)) ih = 0;
      const float inter = iw * ih;
      const float o = use_min ? inter / std::min(area(M), area(J)) : inter / ((area(J) + area(M)) - inter);
      if (o <= t) next.push_back(j);
    }
    order = next;
  }
  return result;
}

TEST(Nms, MatchesReferenceOnRandomProposals) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(-20.f, 660.f), size(5.f, 120.f);
  for (int trial = 0; trial < 6; ++trial) {
    const int n = 50 + 400 * trial;  // 50 takes the all-pairs path, the rest the grid
    std::vector<float> scores(n);
    for (int i = 0; i < n; ++i) scores[i] = 0.6f + 0.4f * static_cast<float>(i) / n;  // distinct
    std::shuffle(scores.begin(), scores.end(), rng);
    std::vector<FACE_BOUNDINGBOX> boxes;
    for (int i = 0; i < n; ++i) {
      // Whole-pixel corners, and fractional ones as after bbreg.
      const float frac = trial % 3 == 2 ? 0.37f : 0.f;
      const float x = std::trunc(pos(rng)) + frac, y = std::trunc(pos(rng) * 0.7f) - frac, s = std::trunc(size(rng));
      FACE_BOUNDINGBOX b = Box(x, y, x + s, y + s * (trial % 2 ? 1.f : 1.25f), scores[i]);
      b.dxmin = static_cast<float>(i);
      boxes.push_back(b);
    }
    for (const char* method : {"Union", "MIN"}) {
      for (float t : {0.3f, 0.5f, 0.7f}) {
        std::vector<FACE_BOUNDINGBOX> want = ReferenceNms(boxes, t, std::string(method) == "MIN");
        std::vector<FACE_BOUNDINGBOX> got = NonMaximumSuppression(boxes, t, method);
        ASSERT_EQ(got.size(), want.size()) << n << " " << method << " " << t;
        for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k].dxmin, want[k].dxmin) << k;
        ASSERT_LE(got.size(), boxes.size());
        for (size_t k = 1; k < got.size(); ++k) ASSERT_GT(got[k - 1].score, got[k].score);
        EXPECT_EQ(got[0].score, *std::max_element(scores.begin(), scores.end()));
      }
    }
  }
}

}  // namespace
