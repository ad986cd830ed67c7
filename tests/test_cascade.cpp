// The detection cascade end to end on stand-in networks whose outputs the
// test fixes: proposal maps with chosen hot cells, refinement and output
// networks that score by constants or by the packed pixels of their crop.
// The stand-ins live in a private /home/ubuntu/models (own mount namespace).
#include <array>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "mtcnn_zve.h"
#include "test_cascade_util.h"

namespace {

using namespace cascade_test;

constexpr int kRows = 1100;  // caller's rows, more than the 1000 the library may write
constexpr int kSentinel = -777;

struct Offsets {
  float dx1 = 0, dy1 = 0, dx2 = 0, dy2 = 0;
};

// A stage network (refinement or output) with input [1, 3, W, H]: the face
// logit is `face_bias` plus `face_weights` (index -> weight) on the packed
// input; the not-a-face logit is 0; offsets and landmarks are constants or,
// for landmarks, packed input values at `landmark_at`.
struct StageSpec {
  int W = 1, H = 1;
  float face_bias = 5.0f;
  std::vector<std::pair<size_t, float>> face_weights;
  Offsets offsets;
  std::vector<float> landmarks = std::vector<float>(10, 0.0f);
  std::vector<size_t> landmark_at;  // packed index read by landmark k (k < size), the rest constants
};

std::vector<uint8_t> StageNet(const StageSpec& s, bool with_landmarks) {
  const size_t inputs = 3 * static_cast<size_t>(s.W) * static_cast<size_t>(s.H);
  Dense logits{std::vector<float>(2 * inputs, 0.0f), {0.0f, s.face_bias}};
  for (const auto& [at, w] : s.face_weights) logits.weights[inputs + at] = w;
  std::vector<Dense> layers = {logits, Constant({s.offsets.dx1, s.offsets.dy1, s.offsets.dx2, s.offsets.dy2}, inputs)};
  if (with_landmarks) {
    Dense marks = Constant(s.landmarks, inputs);
    for (size_t k = 0; k < s.landmark_at.size(); ++k) {
      marks.weights[k * inputs + s.landmark_at[k]] = 1.0f;
      marks.bias[k] = 0.0f;
    }
    layers.push_back(marks);
  }
  return DenseNet({1, 3, s.W, s.H}, kTfLiteFloat32, layers);
}

// Per scale, the hot cells of its proposal network.
using Proposals = std::array<std::vector<Cell>, 5>;

// A hot cell: logits (0, face) and the given offsets.
Cell Hot(int row, int col, float face = 5.0f, Offsets o = Offsets()) {
  return Cell{row, col, 0.0f, face, o.dx1, o.dy1, o.dx2, o.dy2};
}

struct Result {
  int count = kSentinel;
  std::vector<std::array<int, 4>> rows;
};

// BGR frame of 640 x 480.
struct Frame {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(921600, 0);
  void Fill(unsigned char v) { std::fill(bytes.begin(), bytes.end(), v); }
  void Set(int x, int y, unsigned char b, unsigned char g, unsigned char r) {
    unsigned char* p = &bytes[(static_cast<size_t>(y) * 640 + static_cast<size_t>(x)) * 3];
    p[0] = b;
    p[1] = g;
    p[2] = r;
  }
};

class Cascade : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!PrivateModelsDir(&why)) GTEST_SKIP() << "no private mount namespace: " << why;
  }

  // Writes the seven stand-ins and loads them with mtcnn_init.
  void Install(const Proposals& cells, const StageSpec& refine = StageSpec(), const StageSpec& output = StageSpec()) {
    for (int s = 0; s < 5; ++s) ASSERT_TRUE(WriteBytes(ModelPath(s), ProposalNet(s, cells[s])));
    ASSERT_TRUE(WriteBytes(ModelPath(5), StageNet(refine, false)));
    ASSERT_TRUE(WriteBytes(ModelPath(6), StageNet(output, true)));
    mtcnn_init();
    ASSERT_EQ(all_interpreters.size(), 7u);
  }

  // mtcnn_run with a caller array of sentinels; checks that the rows from
  // *count on are untouched.
  Result Detect(Frame& frame) {
    Result r;
    std::vector<std::array<int, 4>> boxes(kRows, {kSentinel, kSentinel, kSentinel, kSentinel});
    EXPECT_EQ(mtcnn_run(frame.bytes.data(), &r.count, reinterpret_cast<int(*)[4]>(boxes.data())), 0);
    EXPECT_GE(r.count, 0);
    EXPECT_LE(r.count, 1000);
    for (int i = 0; i < r.count && i < kRows; ++i) r.rows.push_back(boxes[static_cast<size_t>(i)]);
    for (int i = std::max(r.count, 0); i < kRows; ++i)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(boxes[static_cast<size_t>(i)][k], kSentinel) << "row " << i;
    return r;
  }
};

// Scale 0, row 50, column 60: the cell box (201, 168, 220, 186).
constexpr int kRow = 50, kCol = 60;

struct GeometryCase {
  const char* what;
  Cell cell;  // at scale 0
  Offsets refine, output;
  int count;
  std::array<int, 4> box;
};

TEST_F(Cascade, OneFaceThroughTheThreeStages) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  // clang-format off
  const GeometryCase cases[] = {
      {"cell squared and truncated", Hot(kRow, kCol), {}, {}, 1, {201, 167, 220, 186}},
      // w = xmax - xmin = 19 without + 1: xmax 239 (240 with + 1); the output
      // offset moves by 0.1 of the width with + 1 (39): 242.9 -> 242.
      {"proposal regression without + 1, output with", Hot(kRow, kCol, 5, {0, 0, 1, 1}), {}, {0, 0, 0.1f, 0},
       1, {201, 167, 242, 205}},
      // bbreg (20 wide -> xmax 222), then squared: 21 wide, rows 166..187.
      {"refinement offsets then squared", Hot(kRow, kCol), {0, 0, 0.1f, 0}, {}, 1, {201, 166, 222, 187}},
      // Left of and above the frame; -21.9 truncates toward zero.
      {"reaching left and above", Hot(0, 0, 5, {-1, 0, 0, 0}), {}, {-0.1f, 0, 0, 0}, 1, {-21, -8, 20, 29}},
      {"reaching right and below", Hot(138, 186, 5, {0, 0, 1, 1}), {}, {}, 1, {621, 461, 659, 499}},
      {"wholly left of the frame", Hot(0, 0, 5, {-10, 0, -10, 0}), {}, {}, 0, {}},
      {"wholly below the frame", Hot(138, 0, 5, {0, 10, 0, 10}), {}, {}, 0, {}},
      {"NaN proposal offset", Hot(kRow, kCol, 5, {nan, 0, 0, 0}), {}, {}, 0, {}},
      {"infinite proposal offset", Hot(kRow, kCol, 5, {0, 0, inf, 0}), {}, {}, 0, {}},
      {"absurd proposal offset", Hot(kRow, kCol, 5, {0, -1e30f, 0, 0}), {}, {}, 0, {}},
      {"huge output offsets saturate", Hot(kRow, kCol), {}, {-1e30f, 0, 1e30f, 0}, 1, {INT_MIN, 167, INT_MAX, 186}},
      {"infinite output offset saturates", Hot(kRow, kCol), {}, {0, 0, 0, inf}, 1, {201, 167, 220, INT_MAX}},
  };
  // clang-format on
  Frame frame;
  frame.Fill(128);
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.what);
    StageSpec refine, output;
    refine.offsets = c.refine;
    output.offsets = c.output;
    Install({{{c.cell}, {}, {}, {}, {}}}, refine, output);
    const Result r = Detect(frame);
    ASSERT_EQ(r.count, c.count);
    if (c.count == 1) {
      EXPECT_EQ(r.rows[0], c.box);
    }
  }
}

// Scale 4 maps 26 x 20 pixels: 5 rows by 8 columns. Its cell (4, 7) is the
// box (372, 223, 645, 496); read as 8 rows by 5 columns the same value
// would land at (7, 4), the box (223, 372, 496, 645).
TEST_F(Cascade, FifthScaleMapIsFiveRowsByEightColumns) {
  Install({{{}, {}, {}, {}, {Hot(4, 7)}}});
  Frame frame;
  frame.Fill(128);
  const Result r = Detect(frame);
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(r.rows[0], (std::array<int, 4>{372, 223, 645, 496}));
}

// A proposal network for scale 4 with input [1, 3, W, H]: every cell scores
// as in ProposalNet with no hot cell, except cell (4, 7), whose face logit
// is 10 times the packed input value at `at`.
std::vector<uint8_t> ReadingProposalNet(int W, int H, size_t at) {
  const size_t rows = static_cast<size_t>(kMapRows[4]), plane = rows * static_cast<size_t>(kMapCols[4]);
  const size_t inputs = 3 * static_cast<size_t>(W) * static_cast<size_t>(H);
  Dense logits{std::vector<float>(2 * plane * inputs, 0.0f), std::vector<float>(2 * plane, 0.0f)};
  for (size_t i = 0; i < plane; ++i) logits.bias[plane + i] = -20.0f;
  const size_t cell = 7 * rows + 4;  // column by column
  logits.bias[plane + cell] = 0.0f;
  logits.weights[(plane + cell) * inputs + at] = 10.0f;
  return DenseNet({1, 3, W, H}, kTfLiteFloat32, {logits, Constant(std::vector<float>(4 * plane, 0.0f), inputs)});
}

// The proposal input of a frame resized to a W x H that is not square:
// [3, W, H], each plane column by column. Here scale 4 takes 4 x 3 pixels,
// each the top-left pixel of a 160 x 160 block of the frame, and its cell
// (4, 7) fires only when packed value 9 (red, column 3, row 0) is bright.
// A packing or resize with the width and height swapped reads another
// pixel; the second case lights the pixel that row-by-row order would read.
TEST_F(Cascade, ProposalInputOfAWideNetworkIsPackedColumnByColumn) {
  const struct Case {
    const char* what;
    int block_x, block_y;
    int count;
  } cases[] = {{"column 3, row 0 bright", 3, 0, 1}, {"column 1, row 2 bright", 1, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame frame;
    for (int y = 160 * c.block_y; y < 160 * (c.block_y + 1); ++y)
      for (int x = 160 * c.block_x; x < 160 * (c.block_x + 1); ++x) frame.Set(x, y, 0, 0, 255);
    for (int s = 0; s < 4; ++s) ASSERT_TRUE(WriteBytes(ModelPath(s), ProposalNet(s, {})));
    ASSERT_TRUE(WriteBytes(ModelPath(4), ReadingProposalNet(4, 3, PackedIndex(0, 3, 0, 4, 3))));
    ASSERT_TRUE(WriteBytes(ModelPath(5), StageNet(StageSpec(), false)));
    ASSERT_TRUE(WriteBytes(ModelPath(6), StageNet(StageSpec(), true)));
    mtcnn_init();
    const Result r = Detect(frame);
    ASSERT_EQ(r.count, c.count);
    if (c.count == 1) {
      EXPECT_EQ(r.rows[0], (std::array<int, 4>{372, 223, 645, 496}));
    }
  }
}

TEST_F(Cascade, EmptyProposalsReportNoFace) {
  Install({});
  Frame frame;
  frame.Fill(200);
  const Result r = Detect(frame);
  EXPECT_EQ(r.count, 0);
}

// Proposals pass at probability 0.6 and above; the refinement and output
// stages need more than 0.7.
TEST_F(Cascade, ThresholdsAtTheirEdges) {
  const float at06 = FaceLogitFor(0.6f);
  const float below06 = FaceLogitFor(std::nextafter(0.6f, 0.0f));
  const float at07 = FaceLogitFor(0.7f);
  const float above07 = FaceLogitFor(std::nextafter(0.7f, 1.0f));
  struct Case {
    const char* what;
    float proposal, refine, output;
    int count;
  } cases[] = {
      {"proposal at 0.6", at06, 5, 5, 1},   {"proposal just below 0.6", below06, 5, 5, 0},
      {"refinement at 0.7", 5, at07, 5, 0}, {"refinement just above 0.7", 5, above07, 5, 1},
      {"output at 0.7", 5, 5, at07, 0},     {"output just above 0.7", 5, 5, above07, 1},
  };
  Frame frame;
  frame.Fill(90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StageSpec refine, output;
    refine.face_bias = c.refine;
    output.face_bias = c.output;
    Install({{{Hot(kRow, kCol, c.proposal)}, {}, {}, {}, {}}}, refine, output);
    EXPECT_EQ(Detect(frame).count, c.count);
  }
}

// The output network sees the box's own 20 x 20 canvas (no resize at its
// input size), in red, green, blue planes stored column by column; its
// landmark outputs reach the landmark rows times 100000, truncated.
TEST_F(Cascade, OutputCanvasAndLandmarks) {
  // Canvas (x, y) is frame pixel (200 + x, 166 + y) for the box (201, 167, 220, 186).
  auto bgr = [](int X, int Y) { return std::array<int, 3>{X % 251, Y % 241, (X + 2 * Y) % 256}; };
  Frame frame;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      const auto p = bgr(x, y);
      frame.Set(x, y, static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
                static_cast<unsigned char>(p[2]));
    }
  const int picks[8][3] = {{0, 0, 0}, {0, 19, 0}, {0, 0, 19},  {0, 19, 19},
                           {1, 5, 7}, {2, 5, 7},  {1, 19, 19}, {2, 3, 11}};
  StageSpec output;
  output.W = output.H = 20;
  for (const auto& p : picks) output.landmark_at.push_back(PackedIndex(p[0], p[1], p[2], 20, 20));
  output.landmarks[8] = 0.5f;
  output.landmarks[9] = -0.123456f;
  Install({{{Hot(kRow, kCol)}, {}, {}, {}, {}}}, StageSpec(), output);

  cv::Mat image(480, 640, CV_8UC3, frame.bytes.data());
  int count = kSentinel;
  int boxes[2][4] = {{kSentinel, kSentinel, kSentinel, kSentinel}, {kSentinel, kSentinel, kSentinel, kSentinel}};
  int marks[2][10];
  for (auto& row : marks)
    for (int& v : row) v = kSentinel;
  ZVE_mtcnn_start(image, &count, boxes, &all_interpreters, marks);
  ASSERT_EQ(count, 1);
  EXPECT_EQ((std::array<int, 4>{boxes[0][0], boxes[0][1], boxes[0][2], boxes[0][3]}),
            (std::array<int, 4>{201, 167, 220, 186}));
  for (int k = 0; k < 8; ++k) {
    const int c = picks[k][0], x = picks[k][1], y = picks[k][2];
    const auto p = bgr(200 + x, 166 + y);
    const int byte = p[2 - c];  // plane 0 is red
    EXPECT_EQ(marks[0][k], static_cast<int>(static_cast<double>(Packed(byte)) * 100000.0))
        << "channel " << c << " at " << x << "," << y;
  }
  EXPECT_EQ(marks[0][8], 50000);
  EXPECT_EQ(marks[0][9], -12345);
  EXPECT_EQ(boxes[1][0], kSentinel);
  EXPECT_EQ(marks[1][0], kSentinel);

  // Without a landmark array only the count and the boxes are written.
  count = kSentinel;
  ZVE_mtcnn_start(image, &count, boxes, &all_interpreters, nullptr);
  EXPECT_EQ(count, 1);
}

// The refinement canvas of a 39 x 39 box is 40 x 40: the frame pixels at its
// top left, a zero column on the right and a zero row at the bottom. The
// refinement network takes 40 x 40, so it sees the canvas unresized.
TEST_F(Cascade, RefinementCanvasIsOneColumnAndRowLarger) {
  // Proposal offsets (0, 0, 1, 1) finish the cell as the box (201, 167, 239, 205).
  const Cell cell = Hot(kRow, kCol, 5, {0, 0, 1, 1});
  struct Case {
    const char* what;
    int x, y;  // canvas pixel whose red value scores the candidate
    int count;
  } cases[] = {
      {"last frame pixel", 38, 38, 1}, {"right zero column", 39, 20, 0}, {"bottom zero row", 20, 39, 0},
      {"corner", 39, 39, 0},           {"first pixel", 0, 0, 1},
  };
  Frame frame;
  frame.Fill(255);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StageSpec refine;
    refine.W = refine.H = 40;
    refine.face_bias = 0.0f;
    refine.face_weights = {{PackedIndex(0, c.x, c.y, 40, 40), 10.0f}};
    Install({{{cell}, {}, {}, {}, {}}}, refine);
    EXPECT_EQ(Detect(frame).count, c.count);
  }
}

// Suppression: within a scale at 0.5 (union), at the output with the
// smaller-area measure.
TEST_F(Cascade, Suppression) {
  // Scale-0 cell (50, 50) has the crop origin (167, 167). The refinement
  // network passes only crops whose first pixel is bright, and the frame is
  // bright only at the origin of the lower-scored cell.
  struct Case {
    const char* what;
    int col;     // of the lower-scored cell, row 50
    int ox, oy;  // its crop origin
    int count;
  } cases[] = {
      {"neighbour overlapping 0.70 is suppressed", 51, 170, 166, 0},
      {"cell two over overlapping 0.46 survives", 52, 174, 167, 1},
  };
  StageSpec refine;
  refine.face_bias = 0.0f;
  refine.face_weights = {{0, 10.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame frame;
    frame.Set(c.ox, c.oy, 255, 255, 255);
    Install({{{Hot(50, 50, 3.0f), Hot(50, c.col, 2.0f)}, {}, {}, {}, {}}}, refine);
    EXPECT_EQ(Detect(frame).count, c.count);
  }

  // A scale-0 box (185, 185, 203, 203) inside a scale-1 box (180, 180, 216,
  // 216): union overlap 0.26 keeps both through the proposal and refinement
  // suppression, the smaller-area measure (1) leaves one at the output.
  Frame frame;
  frame.Fill(128);
  Install({{{Hot(55, 55)}, {Hot(27, 27, 6.0f)}, {}, {}, {}}});
  Result r = Detect(frame);
  ASSERT_EQ(r.count, 1);
  // Two separate faces both stay, the better-scored first.
  StageSpec output;
  output.face_bias = 0.0f;
  output.face_weights = {{0, 3.0f}};  // scores by the crop's first red value
  frame.Set(167, 167, 0, 0, 250);     // origin of cell (50, 50)
  frame.Set(300, 166, 0, 0, 200);     // origin of cell (50, 90): box (301, 168, 320, 186)
  Install({{{Hot(50, 90), Hot(50, 50)}, {}, {}, {}, {}}}, StageSpec(), output);
  r = Detect(frame);
  ASSERT_EQ(r.count, 2);
  EXPECT_EQ(r.rows[0], (std::array<int, 4>{168, 168, 186, 186}));
  EXPECT_EQ(r.rows[1], (std::array<int, 4>{301, 167, 320, 186}));
}

// More than 1000 separate faces: 1000 rows are written and *count is 1000.
TEST_F(Cascade, AtMost1000Faces) {
  std::vector<Cell> grid;
  for (int r = 0; r < 139; r += 3)
    for (int c = 0; c < 187; c += 3) grid.push_back(Hot(r, c, 5.0f, {0, 0, -0.5f, -0.5f}));
  ASSERT_GT(grid.size(), 2000u);
  Install({{grid, {}, {}, {}, {}}});
  Frame frame;
  frame.Fill(100);
  const Result r = Detect(frame);
  EXPECT_EQ(r.count, 1000);

  cv::Mat image(480, 640, CV_8UC3, frame.bytes.data());
  int count = kSentinel;
  std::vector<std::array<int, 4>> boxes(1001, {kSentinel, kSentinel, kSentinel, kSentinel});
  std::vector<std::array<int, 10>> marks(1001);
  for (auto& m : marks) m.fill(kSentinel);
  ZVE_mtcnn_start(image, &count, reinterpret_cast<int(*)[4]>(boxes.data()), &all_interpreters,
                  reinterpret_cast<int(*)[10]>(marks.data()));
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(boxes[1000][0], kSentinel);
  EXPECT_EQ(marks[1000][0], kSentinel);
  EXPECT_NE(boxes[999][0], kSentinel);
}

TEST_F(Cascade, DestroyKeepsTheNetworksAndASecondInitRereadsTheFiles) {
  Frame frame;
  frame.Fill(128);
  Install({{{Hot(kRow, kCol)}, {}, {}, {}, {}}});
  const Result first = Detect(frame);
  ASSERT_EQ(first.count, 1);
  mtcnn_destroy();
  const Result again = Detect(frame);
  ASSERT_EQ(again.count, 1);
  EXPECT_EQ(again.rows[0], first.rows[0]);

  const tflite::Interpreter* before = all_interpreters[0].get();
  Install({{{Hot(0, 0, 5, {-1, 0, 0, 0})}, {}, {}, {}, {}}});  // a second mtcnn_init on new files
  EXPECT_NE(all_interpreters[0].get(), before);
  const Result moved = Detect(frame);
  ASSERT_EQ(moved.count, 1);
  EXPECT_EQ(moved.rows[0], (std::array<int, 4>{-18, -8, 20, 29}));
  // Many re-initialisations in a row keep working (old sets are released).
  for (int i = 0; i < 5; ++i) mtcnn_init();
  EXPECT_EQ(Detect(frame).rows.at(0), moved.rows[0]);
}

TEST_F(Cascade, MissingNetworksAndNullFrame) {
  Install({});  // no proposals: the later networks are still fetched
  Frame frame;
  int count = kSentinel;
  int boxes[1][4] = {{kSentinel, kSentinel, kSentinel, kSentinel}};

  EXPECT_THROW(mtcnn_run(nullptr, &count, boxes), cv::Exception);
  EXPECT_EQ(count, kSentinel);

  // Empty list: out of range before anything is written.
  std::vector<std::unique_ptr<tflite::Interpreter>> saved;
  saved.swap(all_interpreters);
  EXPECT_THROW(mtcnn_run(frame.bytes.data(), &count, boxes), std::out_of_range);
  EXPECT_EQ(count, kSentinel);
  EXPECT_EQ(boxes[0][0], kSentinel);

  // Without the refinement or the output network.
  cv::Mat image(480, 640, CV_8UC3, frame.bytes.data());
  for (size_t keep : {5u, 6u}) {
    SCOPED_TRACE(keep);
    std::vector<std::unique_ptr<tflite::Interpreter>> partial;
    for (size_t i = 0; i < keep; ++i) partial.push_back(std::move(saved[i]));
    EXPECT_THROW(ZVE_mtcnn_start(image, &count, boxes, &partial, nullptr), std::out_of_range);
    EXPECT_EQ(count, kSentinel);
    for (size_t i = 0; i < keep; ++i) saved[i] = std::move(partial[i]);
  }
  saved.swap(all_interpreters);
  EXPECT_EQ(Detect(frame).count, 0);
}

// Load failures end the process after one line on stdout, status 255.
TEST(CascadeLoad, FailuresEndTheProcess) {
  std::string why;
  if (!PrivateModelsDir(&why)) GTEST_SKIP() << "no private mount namespace: " << why;
  const std::vector<uint8_t> refine = StageNet(StageSpec(), false);
  const std::vector<uint8_t> output = StageNet(StageSpec(), true);
  auto custom = [] {
    zve::ModelWriter w;
    const int in = w.AddTensor("in", kTfLiteFloat32, {1, 3, 1, 1});
    const int out = w.AddTensor("out", kTfLiteFloat32, {1, 2});
    w.AddCustomOperator("NotAnOperator", {in}, {out});
    w.SetInputs({in});
    w.SetOutputs({out});
    return w.Finish();
  };
  auto mismatched_dense = [] {  // weights for 5 inputs behind 3 input values
    zve::ModelWriter w;
    std::vector<float> weights(10, 0.0f), bias(2, 0.0f);
    const int in = w.AddTensor("in", kTfLiteFloat32, {1, 3, 1, 1});
    const int wt = w.AddTensor("w", kTfLiteFloat32, {2, 5}, weights.data(), weights.size() * 4);
    const int b = w.AddTensor("b", kTfLiteFloat32, {2}, bias.data(), bias.size() * 4);
    const int out = w.AddTensor("out", kTfLiteFloat32, {1, 2});
    w.AddOperator(kOpFullyConnected, {in, wt, b}, {out});
    w.SetInputs({in});
    w.SetOutputs({out});
    return w.Finish();
  };
  std::vector<uint8_t> short_p5 =
      DenseNet({1, 3, 1, 1}, kTfLiteFloat32,
               {Constant(std::vector<float>(79, 0.0f), 3), Constant(std::vector<float>(160, 0.0f), 3)});
  std::vector<uint8_t> uint8_refine =
      DenseNet({1, 3, 1, 1}, kTfLiteUInt8, {Constant({0, 5}, 3), Constant({0, 0, 0, 0}, 3)});
  std::vector<uint8_t> rank3_refine =
      DenseNet({3, 1, 1}, kTfLiteFloat32, {Constant({0, 5}, 3), Constant({0, 0, 0, 0}, 3)});
  std::vector<uint8_t> two_output =
      DenseNet({1, 3, 1, 1}, kTfLiteFloat32, {Constant({0, 5}, 3), Constant({0, 0, 0, 0}, 3)});
  std::vector<uint8_t> garbage(300, 0x5a);

  struct Case {
    const char* what;
    int index;  // the network replaced (or removed when bytes is null)
    const std::vector<uint8_t>* bytes;
    std::string out;
  } cases[] = {
      {"refinement file missing", 5, nullptr, "\nFailed to mmap model \n"},
      {"output file not a model", 6, &garbage, "\nFailed to mmap model \n"},
      {"unknown operator", 2, nullptr, "Failed to construct interpreter\n"},
      {"shapes that do not fit", 5, nullptr, "Failed to allocate tensors!\n"},
      {"scale 5 map short by one value", 4, &short_p5,
       "/home/ubuntu/models/p5_det1.zve: output 0 holds 79 floats, needs 80\n"},
      {"refinement input not float", 5, &uint8_refine,
       "/home/ubuntu/models/r_det2.zve: input 0 must be float32 of shape [1, 3, W, H]\n"},
      {"refinement input of rank 3", 5, &rank3_refine,
       "/home/ubuntu/models/r_det2.zve: input 0 must be float32 of shape [1, 3, W, H]\n"},
      {"output network without landmarks", 6, &two_output,
       "/home/ubuntu/models/o_det3.zve: the network has 2 outputs, needs 3\n"},
  };
  const std::vector<uint8_t> custom_net = custom();
  const std::vector<uint8_t> bad_dense = mismatched_dense();
  cases[2].bytes = &custom_net;
  cases[3].bytes = &bad_dense;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int s = 0; s < 5; ++s) ASSERT_TRUE(WriteBytes(ModelPath(s), ProposalNet(s, {})));
    ASSERT_TRUE(WriteBytes(ModelPath(5), refine));
    ASSERT_TRUE(WriteBytes(ModelPath(6), output));
    if (c.bytes == nullptr) ASSERT_EQ(unlink(ModelPath(c.index).c_str()), 0);
    else ASSERT_TRUE(WriteBytes(ModelPath(c.index), *c.bytes));
    const ChildResult r = RunChild([] { mtcnn_init(); });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
