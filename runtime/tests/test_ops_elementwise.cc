// Binary and unary element-wise operators and SOFTMAX: hand-computed cases,
// the XNNPACK fast path against the reference kernel, and rejected inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "op_test_util.h"
#include "kernels/op_util.h"

namespace tflite {
namespace rt {
namespace {

using testing::Count;
using testing::Mismatch;
using testing::OpRunner;
using testing::RandomFloats;
using testing::RunOutcome;

RunOutcome RunBinary(const TfLiteRegistration* op, const std::vector<int>& sa, const std::vector<float>& a,
                     const std::vector<int>& sb, const std::vector<float>& b, bool fast,
                     Activation act = Activation::kNone) {
  OpRunner r(op);
  const int ia = r.Input(sa, a);
  const int ib = r.Input(sb, b);
  const int out = r.Output(kTfLiteFloat32);
  OpOptions o;
  o.activation = act;
  r.Node({ia, ib}, {out}, o);
  return r.RunFor(out, fast);
}

TEST(BinaryOps, BroadcastsAndComputesByHand) {
  struct Case {
    const char* name;
    const TfLiteRegistration* op;
    std::vector<int> sa;
    std::vector<float> a;
    std::vector<int> sb;
    std::vector<float> b;
    Activation act;
    std::vector<int> shape;
    std::vector<float> want;
  };
  // clang-format off
  const Case cases[] = {
      {"add same shape", ops::Register_ADD(), {2, 2}, {1, 2, 3, 4}, {2, 2}, {10, 20, 30, 40},
       Activation::kNone, {2, 2}, {11, 22, 33, 44}},
      {"add row onto matrix", ops::Register_ADD(), {2, 3}, {1, 2, 3, 4, 5, 6}, {3}, {10, 20, 30},
       Activation::kNone, {2, 3}, {11, 22, 33, 14, 25, 36}},
      {"add column and row stretch both", ops::Register_ADD(), {2, 1}, {1, 2}, {1, 3},
       {10, 20, 30}, Activation::kNone, {2, 3}, {11, 21, 31, 12, 22, 32}},
      {"sub scalar from tensor", ops::Register_SUB(), {3}, {1, 2, 3}, {}, {1}, Activation::kNone,
       {3}, {0, 1, 2}},
      {"sub tensor from scalar", ops::Register_SUB(), {}, {1}, {3}, {1, 2, 3}, Activation::kNone,
       {3}, {0, -1, -2}},
      {"mul channel scale, rank 4 by rank 1", ops::Register_MUL(), {1, 1, 2, 2}, {1, 2, 3, 4},
       {2}, {10, -1}, Activation::kNone, {1, 1, 2, 2}, {10, -2, 30, -4}},
      {"div with relu", ops::Register_DIV(), {4}, {1, -2, 3, -4}, {1}, {2}, Activation::kRelu,
       {4}, {0.5f, 0, 1.5f, 0}},
      {"add with relu6", ops::Register_ADD(), {3}, {-10, 2, 10}, {3}, {1, 1, 1},
       Activation::kRelu6, {3}, {0, 3, 6}},
      {"sub with relu_n1_to_1", ops::Register_SUB(), {3}, {-10, 0.5f, 10}, {1}, {0},
       Activation::kReluN1To1, {3}, {-1, 0.5f, 1}},
      {"maximum broadcasts", ops::Register_MAXIMUM(), {2, 2}, {1, 5, -3, 2}, {2}, {0, 3},
       Activation::kNone, {2, 2}, {1, 5, 0, 3}},
      {"minimum broadcasts", ops::Register_MINIMUM(), {2, 2}, {1, 5, -3, 2}, {2, 1}, {0, 3},
       Activation::kNone, {2, 2}, {0, 0, -3, 2}},
      {"rank 6 with stretches on alternate axes", ops::Register_ADD(), {2, 1, 2, 1, 1, 1},
       {1, 2, 3, 4}, {1, 2, 1, 1, 1, 1}, {10, 20}, Activation::kNone, {2, 2, 2, 1, 1, 1},
       {11, 12, 21, 22, 13, 14, 23, 24}},
      {"overflow reaches infinity unclamped", ops::Register_ADD(), {2}, {3e38f, -3e38f}, {1},
       {3e38f}, Activation::kNone, {2}, {std::numeric_limits<float>::infinity(), 0}},
      {"division by zero", ops::Register_DIV(), {2}, {1, -1}, {1}, {0}, Activation::kRelu6,
       {2}, {6, 0}},
      {"division by zero unclamped", ops::Register_DIV(), {2}, {1, -1}, {1}, {0},
       Activation::kNone, {2},
       {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}},
      {"empty operand", ops::Register_MUL(), {0, 3}, {}, {3}, {1, 2, 3}, Activation::kNone,
       {0, 3}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fast ? " (fast)" : " (reference)"));
      const RunOutcome r = RunBinary(c.op, c.sa, c.a, c.sb, c.b, fast, c.act);
      ASSERT_EQ(r.status, kTfLiteOk) << r.error;
      EXPECT_EQ(r.shape, c.shape);
      EXPECT_EQ(Mismatch(r.values, c.want, 1e-6f), "");
    }
  }
}

// The broadcast computed element by element from output coordinates.
std::vector<float> NaiveBroadcast(const std::vector<int>& sa, const std::vector<float>& a, const std::vector<int>& sb,
                                  const std::vector<float>& b, float (*f)(float, float)) {
  const size_t rank = std::max(sa.size(), sb.size());
  std::vector<int> ea(rank, 1), eb(rank, 1), eo(rank);
  std::copy(sa.begin(), sa.end(), ea.begin() + static_cast<long>(rank - sa.size()));
  std::copy(sb.begin(), sb.end(), eb.begin() + static_cast<long>(rank - sb.size()));
  for (size_t k = 0; k < rank; ++k) eo[k] = std::max(ea[k], eb[k]);
  std::vector<float> out;
  std::vector<int> idx(rank, 0);
  for (size_t i = 0; i < Count(eo); ++i) {
    size_t ia = 0, ib = 0;
    for (size_t k = 0; k < rank; ++k) {
      ia = ia * static_cast<size_t>(ea[k]) + static_cast<size_t>(ea[k] == 1 ? 0 : idx[k]);
      ib = ib * static_cast<size_t>(eb[k]) + static_cast<size_t>(eb[k] == 1 ? 0 : idx[k]);
    }
    out.push_back(f(a[ia], b[ib]));
    for (size_t k = rank; k-- > 0;) {
      if (++idx[k] < eo[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// Long on purpose: a table of shapes and operators swept in one test.
// NOLINTNEXTLINE(readability-function-size)
TEST(BinaryOps, FastMatchesReferenceOverShapeSweep) {
  // Pairs of shapes that broadcast, up to rank 6, including size-1 extents
  // on either side and scalars. `xnnpack`: the fast path hands the case to
  // XNNPACK (one contiguous run, or innermost runs of 256 or more); the
  // shorter runs of the others are faster in the plain loop.
  struct Shapes {
    std::vector<int> a, b;
    bool xnnpack;
  };
  const Shapes shapes[] = {
      {{1}, {1}, true},
      {{7}, {7}, true},
      {{17}, {1}, true},
      {{1}, {33}, true},
      {{}, {5, 3}, true},
      {{2, 3, 4}, {2, 3, 4}, true},
      {{2, 1, 1, 3}, {1, 1, 2, 3}, false},
      {{2, 3, 4}, {4}, false},
      {{2, 3, 4}, {3, 1}, false},
      {{2, 1, 4}, {1, 3, 1}, false},
      {{1, 8, 8, 16}, {16}, false},
      {{1, 8, 8, 16}, {1, 1, 1, 16}, false},
      {{1, 8, 8, 16}, {1, 8, 8, 1}, false},
      {{1, 5, 2}, {1, 5, 1}, false},
      {{3, 1, 5, 1, 2, 3}, {1, 4, 1, 6, 1, 3}, false},
      {{2, 2, 2, 2, 2, 2}, {2, 1, 2, 1, 2, 1}, false},
      {{5, 1, 7}, {5, 9, 1}, false},
      {{3, 1, 70}, {1, 4, 70}, false},
      {{2, 3, 64}, {64}, false},
      {{5, 1, 100}, {5, 2, 1}, false},
      {{4, 1, 1}, {1, 3, 65}, false},
      {{16}, {1, 8, 8, 16}, false},
      {{1, 7, 9, 10}, {10}, false},
      {{10}, {3, 37, 10}, false},
      {{2, 1, 5, 3}, {2, 4, 1, 3}, false},
      {{3, 5, 64}, {64}, false},
      {{2, 1, 300}, {1, 3, 300}, true},
      {{3, 260}, {260}, true},
      {{2, 1, 1}, {1, 3, 100}, true},
      {{3, 5, 63}, {63}, false},
  };
  const TfLiteRegistration* op_list[] = {ops::Register_ADD(), ops::Register_SUB(),     ops::Register_MUL(),
                                         ops::Register_DIV(), ops::Register_MAXIMUM(), ops::Register_MINIMUM()};
  const Activation acts[] = {Activation::kNone, Activation::kRelu, Activation::kRelu6, Activation::kReluN1To1};
  std::mt19937 rng(7);
  for (const Shapes& shape : shapes) {
    const std::vector<int>& sa = shape.a;
    const std::vector<int>& sb = shape.b;
    const std::vector<float> a = RandomFloats(Count(sa), rng, -2.0f, 2.0f);
    std::vector<float> b = RandomFloats(Count(sb), rng, 0.25f, 3.0f);  // away from 0 for DIV
    for (float& x : b) x = (rng() & 1) ? x : -x;
    for (const TfLiteRegistration* op : op_list) {
      for (Activation act : acts) {
        SCOPED_TRACE(std::string(op->name) + " " + ShapeText(sa) + " x " + ShapeText(sb) + " activation " +
                     std::to_string(static_cast<int>(act)));
        const RunOutcome ref = RunBinary(op, sa, a, sb, b, false, act);
        const RunOutcome fast = RunBinary(op, sa, a, sb, b, true, act);
        ASSERT_EQ(ref.status, kTfLiteOk) << ref.error;
        ASSERT_EQ(fast.status, kTfLiteOk) << fast.error;
        EXPECT_EQ(fast.has_state, shape.xnnpack);
        EXPECT_FALSE(ref.has_state);
        EXPECT_EQ(fast.shape, ref.shape);
        EXPECT_EQ(Mismatch(fast.values, ref.values, 1e-6f, 1e-6f), "");
        if (op == ops::Register_SUB() && act == Activation::kNone) {
          EXPECT_EQ(Mismatch(ref.values, NaiveBroadcast(sa, a, sb, b, [](float x, float y) { return x - y; })), "");
        }
        for (float v : ref.values) ASSERT_FALSE(std::isnan(v));
      }
    }
  }
}

TEST(BinaryOps, FastPathUsesXnnpackOperator) {
  OpRunner r(ops::Register_ADD());
  const int a = r.Input<float>({4}, {1, 2, 3, 4});
  const int b = r.Input<float>({1}, {1});
  const int out = r.Output(kTfLiteFloat32);
  r.Node({a, b}, {out});
  ASSERT_EQ(r.Run(true), kTfLiteOk);
  EXPECT_TRUE(r.has_state());
  // A second Invoke on the same binding sees new input values.
  r.data(a)[0] = 100;
  ASSERT_EQ(r.Eval(), kTfLiteOk);
  EXPECT_EQ(r.values(out), (std::vector<float>{101, 3, 4, 5}));
}

TEST(BinaryOps, PrepareRejectsBadInputs) {
  struct Case {
    const char* name;
    std::vector<int> sa, sb;
    TfLiteType ta, tb;
    Activation act;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {"shapes that do not broadcast", {2, 3}, {4}, kTfLiteFloat32, kTfLiteFloat32,
       Activation::kNone, "do not broadcast"},
      {"int32 operand", {2}, {2}, kTfLiteFloat32, kTfLiteInt32, Activation::kNone,
       "input 1 has type INT32"},
      {"rank 7", {1, 1, 1, 1, 1, 1, 2}, {2}, kTfLiteFloat32, kTfLiteFloat32, Activation::kNone,
       "rank 7"},
      {"tanh as fused activation", {2}, {2}, kTfLiteFloat32, kTfLiteFloat32, Activation::kTanh,
       "fused activation 4"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner r(ops::Register_ADD());
    const int a = c.ta == kTfLiteFloat32 ? r.Input<float>(c.sa, {}) : r.Input<int32_t>(c.sa, {});
    const int b = c.tb == kTfLiteFloat32 ? r.Input<float>(c.sb, {}) : r.Input<int32_t>(c.sb, {});
    const int out = r.Output(kTfLiteFloat32);
    OpOptions o;
    o.activation = c.act;
    r.Node({a, b}, {out}, o);
    EXPECT_EQ(r.Prepare(), kTfLiteError);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("ADD (node 0)"), std::string::npos) << r.error();
  }
  // A constant whose buffer is shorter than its shape.
  OpRunner short_constant(ops::Register_MUL());
  const int x = short_constant.Input<float>({2, 4}, std::vector<float>(8, 1.0f));
  const int scale = short_constant.Input<float>({4}, {1, 2, 3, 4}, /*constant=*/true);
  short_constant.tensor(scale)->bytes = 8;
  const int product = short_constant.Output(kTfLiteFloat32);
  short_constant.Node({x, scale}, {product});
  EXPECT_EQ(short_constant.Prepare(), kTfLiteError);
  EXPECT_NE(short_constant.error().find("constant input 1 holds 8 bytes"), std::string::npos) << short_constant.error();

  OpRunner one_input(ops::Register_MUL());
  const int a = one_input.Input<float>({2}, {1, 2});
  const int out = one_input.Output(kTfLiteFloat32);
  one_input.Node({a}, {out});
  EXPECT_EQ(one_input.Prepare(), kTfLiteError);
  EXPECT_NE(one_input.error().find("expects 2 inputs"), std::string::npos) << one_input.error();
}

std::vector<float> RunUnary(const TfLiteRegistration* op, const std::vector<int>& shape, const std::vector<float>& x,
                            bool fast) {
  OpRunner r(op);
  const int in = r.Input(shape, x);
  const int out = r.Output(kTfLiteFloat32);
  r.Node({in}, {out});
  EXPECT_EQ(r.Run(fast), kTfLiteOk) << r.error();
  EXPECT_EQ(r.shape(out), shape);
  return r.values(out);
}

TEST(UnaryOps, ComputeByHand) {
  const std::vector<float> x = {-8, -1, -0.5f, 0, 0.5f, 1, 7};
  struct Case {
    const TfLiteRegistration* op;
    float (*f)(float);
  };
  // clang-format off
  const Case cases[] = {
      {ops::Register_ABS(), [](float v) { return v < 0 ? -v : v; }},
      {ops::Register_NEG(), [](float v) { return -v; }},
      {ops::Register_EXP(), [](float v) { return static_cast<float>(std::exp(double{v})); }},
      {ops::Register_RELU(), [](float v) { return v > 0 ? v : 0.0f; }},
      {ops::Register_RELU6(), [](float v) { return v > 6 ? 6.0f : (v > 0 ? v : 0.0f); }},
      {ops::Register_LOGISTIC(),
       [](float v) { return static_cast<float>(1.0 / (1.0 + std::exp(-double{v}))); }},
      {ops::Register_TANH(), [](float v) { return static_cast<float>(std::tanh(double{v})); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    std::vector<float> want;
    for (float v : x) want.push_back(c.f(v));
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::string(c.op->name) + (fast ? " (fast)" : " (reference)"));
      EXPECT_EQ(Mismatch(RunUnary(c.op, {7}, x, fast), want, 1e-6f, 1e-5f), "");
    }
  }
  // Exact values worth pinning down.
  EXPECT_EQ(RunUnary(ops::Register_RELU6(), {3}, {6.0f, 6.5f, -0.0f}, false), (std::vector<float>{6, 6, 0}));
  EXPECT_EQ(RunUnary(ops::Register_LOGISTIC(), {3}, {-200, 0, 200}, false), (std::vector<float>{0, 0.5f, 1}));
}

TEST(UnaryOps, FastMatchesReferenceOverSizes) {
  const TfLiteRegistration* op_list[] = {ops::Register_ABS(),   ops::Register_NEG(),      ops::Register_RELU(),
                                         ops::Register_RELU6(), ops::Register_LOGISTIC(), ops::Register_EXP(),
                                         ops::Register_TANH()};
  const std::vector<std::vector<int>> shapes = {{1}, {3}, {8}, {15}, {16}, {17}, {1, 31, 33}, {2, 5, 7, 3}, {}, {0, 4}};
  std::mt19937 rng(11);
  for (const auto& shape : shapes) {
    const std::vector<float> x = RandomFloats(Count(shape), rng, -9.0f, 9.0f);
    for (const TfLiteRegistration* op : op_list) {
      SCOPED_TRACE(std::string(op->name) + " " + ShapeText(shape));
      const std::vector<float> ref = RunUnary(op, shape, x, false);
      const std::vector<float> fast = RunUnary(op, shape, x, true);
      EXPECT_EQ(Mismatch(fast, ref, 1e-6f, 1e-5f), "");
      for (float v : ref) ASSERT_FALSE(std::isnan(v));
    }
  }
}

TEST(UnaryOps, PrepareRejectsNonFloatAndArity) {
  OpRunner r(ops::Register_EXP());
  const int in = r.Input<int32_t>({2}, {1, 2});
  const int out = r.Output(kTfLiteFloat32);
  r.Node({in}, {out});
  EXPECT_EQ(r.Prepare(), kTfLiteError);
  EXPECT_NE(r.error().find("input 0 has type INT32, expected FLOAT32"), std::string::npos) << r.error();

  OpRunner missing(ops::Register_RELU());
  const int out2 = missing.Output(kTfLiteFloat32);
  missing.Node({OpRunner::kOmitted}, {out2});
  EXPECT_EQ(missing.Prepare(), kTfLiteError);
  EXPECT_NE(missing.error().find("input 0 is missing"), std::string::npos) << missing.error();
}

std::vector<float> RunSoftmax(const std::vector<int>& shape, const std::vector<float>& x, float beta, bool fast,
                              bool* xnnpack = nullptr) {
  OpRunner r(ops::Register_SOFTMAX());
  const int in = r.Input(shape, x);
  const int out = r.Output(kTfLiteFloat32);
  OpOptions o;
  o.beta = beta;
  r.Node({in}, {out}, o);
  EXPECT_EQ(r.Run(fast), kTfLiteOk) << r.error();
  if (xnnpack != nullptr) *xnnpack = r.has_state();
  return r.values(out);
}

TEST(Softmax, ComputesByHandOverLastAxis) {
  const double e1 = std::exp(1.0), e2 = std::exp(2.0);
  const float s = static_cast<float>(1 + e1 + e2);
  const std::vector<float> want = {1 / s,   static_cast<float>(e1) / s, static_cast<float>(e2) / s, 1.0f / 3, 1.0f / 3,
                                   1.0f / 3};
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "reference");
    // Large offsets check that the row maximum is taken out before exp.
    EXPECT_EQ(Mismatch(RunSoftmax({2, 3}, {1000, 1001, 1002, -5, -5, -5}, 1.0f, fast), want, 1e-6f, 1e-5f), "");
  }
  // beta scales the logits: beta 2 on {0, 1} is softmax of {0, 2}.
  const float z = static_cast<float>(1 + e2);
  EXPECT_EQ(Mismatch(RunSoftmax({1, 2}, {0, 1}, 2.0f, true), {1 / z, static_cast<float>(e2) / z}, 1e-6f, 1e-5f), "");
}

TEST(Softmax, FastMatchesReferenceOverShapes) {
  // `xnnpack`: rows of 8 or more channels go to XNNPACK; shorter rows (and
  // beta other than 1) stay on the plain loop, which is faster there.
  struct Case {
    std::vector<int> shape;
    float beta;
    bool xnnpack;
  };
  const Case cases[] = {
      {{1}, 1.0f, false},       {{5}, 1.0f, false},    {{2, 2}, 1.0f, false},      {{1, 12, 16, 2}, 1.0f, false},
      {{3, 8}, 1.0f, true},     {{3, 17}, 1.0f, true}, {{1, 1, 1, 9}, 1.0f, true}, {{4, 1000}, 1.0f, true},
      {{4, 1000}, 0.5f, false}, {{0, 3}, 1.0f, false}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(ShapeText(c.shape) + " beta " + std::to_string(c.beta));
    const std::vector<float> x = RandomFloats(Count(c.shape), rng, -10.0f, 10.0f);
    const std::vector<float> ref = RunSoftmax(c.shape, x, c.beta, false);
    bool xnnpack = false;
    EXPECT_EQ(Mismatch(RunSoftmax(c.shape, x, c.beta, true, &xnnpack), ref, 1e-7f, 1e-5f), "");
    EXPECT_EQ(xnnpack, c.xnnpack);
    for (float v : ref) ASSERT_FALSE(std::isnan(v));
  }
}

TEST(Softmax, PrepareRejectsScalarAndInt) {
  OpRunner r(ops::Register_SOFTMAX());
  const int in = r.Input<float>({}, {1});
  const int out = r.Output(kTfLiteFloat32);
  r.Node({in}, {out});
  EXPECT_EQ(r.Prepare(), kTfLiteError);
  EXPECT_NE(r.error().find("rank 1 or more"), std::string::npos) << r.error();

  OpRunner u(ops::Register_SOFTMAX());
  const int in2 = u.Input<uint8_t>({4}, {1, 2, 3, 4});
  const int out2 = u.Output(kTfLiteUInt8);
  u.Node({in2}, {out2});
  EXPECT_EQ(u.Prepare(), kTfLiteError);
  EXPECT_NE(u.error().find("UINT8"), std::string::npos) << u.error();
}

}  // namespace
}  // namespace rt
}  // namespace tflite
