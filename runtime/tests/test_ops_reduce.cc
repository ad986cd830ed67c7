// SUM, REDUCE_MAX and MEAN: hand-computed cases over axes (negative and
// repeated), keep_dims, and rejected axes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "op_test_util.h"
#include "kernels/op_util.h"

namespace tflite {
namespace rt {
namespace {

using testing::Mismatch;
using testing::OpRunner;
using testing::RunOutcome;

RunOutcome RunReduce(const TfLiteRegistration* op, const std::vector<int>& shape, const std::vector<float>& x,
                     const std::vector<int>& axes_shape, const std::vector<int32_t>& axes, bool keep_dims,
                     bool constant = true) {
  OpRunner r(op);
  const int in = r.Input(shape, x);
  const int ax = r.Input(axes_shape, axes, constant);
  const int out = r.Output(kTfLiteFloat32);
  OpOptions o;
  o.keep_dims = keep_dims;
  r.Node({in, ax}, {out}, o);
  return r.RunFor(out, false);
}

TEST(Reduce, ComputesByHand) {
  // x is 2x3x2: x[i][j][k] = 6i + 2j + k.
  std::vector<float> x(12);
  for (int i = 0; i < 12; ++i) x[static_cast<size_t>(i)] = static_cast<float>(i);
  struct Case {
    const char* name;
    const TfLiteRegistration* op;
    std::vector<int32_t> axes;
    bool keep_dims;
    std::vector<int> shape;
    std::vector<float> want;
  };
  // clang-format off
  const Case cases[] = {
      {"sum last axis", ops::Register_SUM(), {2}, false, {2, 3}, {1, 5, 9, 13, 17, 21}},
      {"sum negative axis", ops::Register_SUM(), {-1}, true, {2, 3, 1}, {1, 5, 9, 13, 17, 21}},
      {"sum middle axis", ops::Register_SUM(), {1}, false, {2, 2}, {6, 9, 24, 27}},
      {"sum two axes", ops::Register_SUM(), {0, 2}, false, {3}, {14, 22, 30}},
      {"sum repeated axis counts once", ops::Register_SUM(), {1, -2}, false, {2, 2},
       {6, 9, 24, 27}},
      {"sum all axes keep dims", ops::Register_SUM(), {0, 1, 2}, true, {1, 1, 1}, {66}},
      {"sum no axes copies", ops::Register_SUM(), {}, false, {2, 3, 2},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"max first axis", ops::Register_REDUCE_MAX(), {0}, false, {3, 2}, {6, 7, 8, 9, 10, 11}},
      {"max middle and last", ops::Register_REDUCE_MAX(), {-2, -1}, true, {2, 1, 1}, {5, 11}},
      {"mean spatial (global average pool)", ops::Register_MEAN(), {1}, true, {2, 1, 2},
       {2, 3, 8, 9}},
      {"mean all to scalar", ops::Register_MEAN(), {0, 1, 2}, false, {}, {5.5f}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOutcome r = RunReduce(c.op, {2, 3, 2}, x, {static_cast<int>(c.axes.size())}, c.axes, c.keep_dims);
    ASSERT_EQ(r.status, kTfLiteOk) << r.error;
    EXPECT_EQ(r.shape, c.shape);
    EXPECT_EQ(Mismatch(r.values, c.want, 1e-6f), "");
  }
  // A scalar axes tensor, and max over negative values (no zero floor).
  const RunOutcome s = RunReduce(ops::Register_REDUCE_MAX(), {2, 2}, {-4, -3, -2, -9}, {}, {1}, false);
  ASSERT_EQ(s.status, kTfLiteOk) << s.error;
  EXPECT_EQ(s.shape, (std::vector<int>{2}));
  EXPECT_EQ(s.values, (std::vector<float>{-3, -2}));
}

TEST(Reduce, RankFiveNchwLikeMatchesDirectSums) {
  const std::vector<int> shape = {2, 3, 4, 5, 6};
  std::mt19937 rng(3);
  const std::vector<float> x = testing::RandomFloats(testing::Count(shape), rng, -2.0f, 2.0f);
  // Sum over axes 1 and 3 (negative spelling), kept dims.
  const RunOutcome r = RunReduce(ops::Register_SUM(), shape, x, {2}, {-4, 3}, true);
  ASSERT_EQ(r.status, kTfLiteOk) << r.error;
  ASSERT_EQ(r.shape, (std::vector<int>{2, 1, 4, 1, 6}));
  std::vector<float> want(2 * 4 * 6, 0.0f);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 4; ++c)
        for (int d = 0; d < 5; ++d)
          for (int e = 0; e < 6; ++e)
            want[static_cast<size_t>((a * 4 + c) * 6 + e)] +=
                x[static_cast<size_t>((((a * 3 + b) * 4 + c) * 5 + d) * 6 + e)];
  EXPECT_EQ(Mismatch(r.values, want, 1e-5f, 1e-5f), "");
}

TEST(Reduce, EmptyReductionGivesIdentity) {
  const RunOutcome sum = RunReduce(ops::Register_SUM(), {2, 0}, {}, {1}, {1}, false);
  ASSERT_EQ(sum.status, kTfLiteOk) << sum.error;
  EXPECT_EQ(sum.values, (std::vector<float>{0, 0}));
  const RunOutcome max = RunReduce(ops::Register_REDUCE_MAX(), {2, 0}, {}, {1}, {1}, false);
  ASSERT_EQ(max.status, kTfLiteOk) << max.error;
  EXPECT_EQ(max.values[0], -std::numeric_limits<float>::infinity());
}

TEST(Reduce, PrepareRejectsBadAxes) {
  struct Case {
    std::vector<int> axes_shape;
    std::vector<int32_t> axes;
    bool constant;
    const char* message;
  };
  const Case cases[] = {
      {{1}, {3}, true, "axis 3 is out of range"},
      {{1}, {-4}, true, "axis -4 is out of range"},
      {{1}, {0}, false, "must be a constant"},
      {{1, 1}, {0}, true, "scalar or a 1-D list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunOutcome r = RunReduce(ops::Register_MEAN(), {2, 3, 2}, std::vector<float>(12, 1.0f), c.axes_shape, c.axes,
                                   false, c.constant);
    EXPECT_EQ(r.status, kTfLiteError);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("MEAN (node 0)"), std::string::npos) << r.error;
  }
}

}  // namespace
}  // namespace rt
}  // namespace tflite
