// RESHAPE, TRANSPOSE, PAD, CAST and CONCATENATION: hand-computed cases and
// rejected inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "op_test_util.h"
#include "kernels/op_util.h"

namespace tflite {
namespace rt {
namespace {

using testing::OpRunner;

std::vector<float> Iota(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// --- RESHAPE ---------------------------------------------------------------

TEST(Reshape, ShapeFromInputOrOptionsWithOneInferredExtent) {
  struct Case {
    const char* name;
    std::vector<int> in_shape;
    bool shape_input;        // a constant int32 shape input, else options
    std::vector<int> shape;  // requested
    std::vector<int> want;
  };
  const Case cases[] = {
      {"constant input", {2, 3, 4}, true, {4, 6}, {4, 6}},
      {"inferred first", {2, 3, 4}, true, {-1, 4}, {6, 4}},
      {"inferred last", {1, 1, 1, 24}, true, {2, 3, -1}, {2, 3, 4}},
      {"options new_shape", {6}, false, {3, -1}, {3, 2}},
      {"flatten to 1-D", {2, 2}, true, {-1}, {4}},
      {"to scalar", {1, 1}, true, {}, {}},
      {"empty with known extents", {0, 4}, true, {2, 0}, {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner r(ops::Register_RESHAPE());
    const size_t n = testing::Count(c.in_shape);
    const int in = r.Input(c.in_shape, Iota(n));
    const int out = r.Output(kTfLiteFloat32);
    OpOptions o;
    if (c.shape_input) {
      const int s = r.Input<int32_t>({static_cast<int>(c.shape.size())},
                                     std::vector<int32_t>(c.shape.begin(), c.shape.end()), true);
      r.Node({in, s}, {out}, o);
    } else {
      o.has_new_shape = true;
      o.new_shape = c.shape;
      r.Node({in}, {out}, o);
    }
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.shape(out), c.want);
    EXPECT_EQ(r.values(out), Iota(n));
  }
}

TEST(Reshape, NonConstantShapeInputFallsBackToOptions) {
  OpRunner r(ops::Register_RESHAPE());
  const int in = r.Input<uint8_t>({2, 3}, {1, 2, 3, 4, 5, 6});
  const int s = r.Input<int32_t>({2}, {3, 2}, /*constant=*/false);
  const int out = r.Output(kTfLiteUInt8);
  OpOptions o;
  o.has_new_shape = true;
  o.new_shape = {3, 2};
  r.Node({in, s}, {out}, o);
  ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
  EXPECT_EQ(r.shape(out), (std::vector<int>{3, 2}));
  EXPECT_EQ(r.values<uint8_t>(out), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

  OpRunner bare(ops::Register_RESHAPE());
  const int in2 = bare.Input<float>({4}, {1, 2, 3, 4});
  const int s2 = bare.Input<int32_t>({2}, {2, 2}, /*constant=*/false);
  const int out2 = bare.Output(kTfLiteFloat32);
  bare.Node({in2, s2}, {out2});
  EXPECT_EQ(bare.Prepare(), kTfLiteError);
  EXPECT_NE(bare.error().find("not constant"), std::string::npos) << bare.error();
}

TEST(Reshape, PrepareRejectsImpossibleShapes) {
  struct Case {
    std::vector<int> in_shape;
    std::vector<int> shape;
    const char* message;
  };
  const Case cases[] = {
      {{2, 3}, {4, 2}, "does not hold the 6 elements"},
      {{2, 3}, {-1, -1}, "more than one -1"},
      {{2, 3}, {-1, 4}, "cannot infer"},
      {{2, 3}, {-2, -3}, "negative extent"},
      {{0, 3}, {-1, 0}, "cannot infer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ShapeText(c.shape));
    OpRunner r(ops::Register_RESHAPE());
    const int in = r.Input(c.in_shape, Iota(testing::Count(c.in_shape)));
    const int s = r.Input<int32_t>({static_cast<int>(c.shape.size())},
                                   std::vector<int32_t>(c.shape.begin(), c.shape.end()), true);
    const int out = r.Output(kTfLiteFloat32);
    r.Node({in, s}, {out});
    EXPECT_EQ(r.Prepare(), kTfLiteError);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
  OpRunner typed(ops::Register_RESHAPE());
  const int in = typed.Input<float>({2}, {1, 2});
  const int out = typed.Output(kTfLiteInt32);
  OpOptions o;
  o.has_new_shape = true;
  o.new_shape = {2};
  typed.Node({in}, {out}, o);
  EXPECT_EQ(typed.Prepare(), kTfLiteError);
  EXPECT_NE(typed.error().find("output 0 has type INT32"), std::string::npos) << typed.error();
}

// --- TRANSPOSE -------------------------------------------------------------

// Element [i0, i1, ...] of a row-major tensor of `shape` holding 0, 1, 2...
std::vector<float> TransposeByHand(const std::vector<int>& shape, const std::vector<int>& perm) {
  const size_t rank = shape.size();
  std::vector<size_t> stride(rank, 1);
  for (size_t k = rank; k-- > 1;) stride[k - 1] = stride[k] * static_cast<size_t>(shape[k]);
  std::vector<int> out_shape(rank);
  for (size_t k = 0; k < rank; ++k) out_shape[k] = shape[static_cast<size_t>(perm[k])];
  std::vector<float> out;
  std::vector<int> idx(rank, 0);
  const size_t n = testing::Count(shape);
  for (size_t i = 0; i < n; ++i) {
    size_t offset = 0;
    for (size_t k = 0; k < rank; ++k) offset += static_cast<size_t>(idx[k]) * stride[static_cast<size_t>(perm[k])];
    out.push_back(static_cast<float>(offset));
    for (size_t k = rank; k-- > 0;) {
      if (++idx[k] < out_shape[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

TEST(Transpose, PermutesDimensions) {
  {
    // A 2x3 matrix transposed, by hand.
    OpRunner r(ops::Register_TRANSPOSE());
    const int in = r.Input<float>({2, 3}, {1, 2, 3, 4, 5, 6});
    const int perm = r.Input<int32_t>({2}, {1, 0}, true);
    const int out = r.Output(kTfLiteFloat32);
    r.Node({in, perm}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.shape(out), (std::vector<int>{3, 2}));
    EXPECT_EQ(r.values(out), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  }
  struct Case {
    std::vector<int> shape, perm;
  };
  // clang-format off
  const Case cases[] = {
      {{5}, {0}},
      {{1, 4, 5, 3}, {0, 3, 1, 2}},   // NHWC to NCHW
      {{1, 3, 4, 5}, {0, 2, 3, 1}},   // NCHW to NHWC
      {{2, 3, 4}, {2, 0, 1}},
      {{2, 3, 1, 2, 3}, {4, 1, 3, 0, 2}},
      {{2, 1, 3, 2, 2, 3}, {5, 4, 3, 2, 1, 0}},
      // The detection networks' conversions, with pixel counts that leave
      // a tail after groups of four (the NEON kernel's), and the same
      // two-axis moves spelled with other unit axes.
      {{1, 3, 5, 7}, {0, 2, 3, 1}},
      {{1, 5, 7, 2}, {0, 3, 1, 2}},
      {{1, 5, 7, 4}, {0, 3, 1, 2}},
      {{1, 5, 7, 3}, {0, 3, 1, 2}},
      {{1, 1, 1, 3}, {0, 3, 1, 2}},
      {{3, 1, 9}, {1, 2, 0}},
      {{4, 1, 2}, {2, 1, 0}},
      {{6, 5}, {1, 0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(ShapeText(c.shape) + " perm " + ShapeText(c.perm));
    const std::vector<float> want = TransposeByHand(c.shape, c.perm);
    const size_t n = want.size();
    // float32 by value; uint8 and int32 by the same index pattern.
    OpRunner f(ops::Register_TRANSPOSE());
    const int in = f.Input(c.shape, Iota(n));
    const int perm =
        f.Input<int32_t>({static_cast<int>(c.perm.size())}, std::vector<int32_t>(c.perm.begin(), c.perm.end()), true);
    const int out = f.Output(kTfLiteFloat32);
    f.Node({in, perm}, {out});
    ASSERT_EQ(f.Run(true), kTfLiteOk) << f.error();
    EXPECT_EQ(f.values(out), want);

    std::vector<uint8_t> bytes(n);
    std::vector<int32_t> ints(n);
    for (size_t i = 0; i < n; ++i) {
      bytes[i] = static_cast<uint8_t>(i);
      ints[i] = static_cast<int32_t>(i) - 50;
    }
    OpRunner u(ops::Register_TRANSPOSE());
    const int uin = u.Input(c.shape, bytes);
    const int uperm =
        u.Input<int32_t>({static_cast<int>(c.perm.size())}, std::vector<int32_t>(c.perm.begin(), c.perm.end()), true);
    const int uout = u.Output(kTfLiteUInt8);
    u.Node({uin, uperm}, {uout});
    ASSERT_EQ(u.Run(false), kTfLiteOk) << u.error();
    OpRunner i32(ops::Register_TRANSPOSE());
    const int iin = i32.Input(c.shape, ints);
    const int iperm =
        i32.Input<int32_t>({static_cast<int>(c.perm.size())}, std::vector<int32_t>(c.perm.begin(), c.perm.end()), true);
    const int iout = i32.Output(kTfLiteInt32);
    i32.Node({iin, iperm}, {iout});
    ASSERT_EQ(i32.Run(false), kTfLiteOk) << i32.error();
    const std::vector<uint8_t> ub = u.values<uint8_t>(uout);
    const std::vector<int32_t> ib = i32.values<int32_t>(iout);
    ASSERT_EQ(ub.size(), n);
    ASSERT_EQ(ib.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ub[i], static_cast<uint8_t>(want[i]));
      EXPECT_EQ(ib[i], static_cast<int32_t>(want[i]) - 50);
    }
  }
}

TEST(Transpose, PrepareRejectsBadPerm) {
  struct Case {
    std::vector<int> perm;
    bool constant;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {{0, 1}, true, "has 2 entries"},
      {{0, 0, 1}, true, "not a permutation"},
      {{0, 3, 1}, true, "not a permutation"},
      {{-1, 0, 1}, true, "not a permutation"},
      {{2, 1, 0}, false, "must be a constant"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(ShapeText(c.perm));
    OpRunner r(ops::Register_TRANSPOSE());
    const int in = r.Input(std::vector<int>{2, 3, 4}, Iota(24));
    const int perm = r.Input<int32_t>({static_cast<int>(c.perm.size())},
                                      std::vector<int32_t>(c.perm.begin(), c.perm.end()), c.constant);
    const int out = r.Output(kTfLiteFloat32);
    r.Node({in, perm}, {out});
    EXPECT_EQ(r.Prepare(), kTfLiteError);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
  OpRunner deep(ops::Register_TRANSPOSE());
  const int in = deep.Input(std::vector<int>{1, 1, 1, 1, 1, 1, 2}, Iota(2));
  const int perm = deep.Input<int32_t>({7}, {0, 1, 2, 3, 4, 5, 6}, true);
  const int out = deep.Output(kTfLiteFloat32);
  deep.Node({in, perm}, {out});
  EXPECT_EQ(deep.Prepare(), kTfLiteError);
  EXPECT_NE(deep.error().find("rank 7"), std::string::npos) << deep.error();
}

// --- PAD -------------------------------------------------------------------

TEST(Pad, SurroundsWithZeros) {
  {
    OpRunner r(ops::Register_PAD());
    const int in = r.Input<float>({2, 2}, {1, 2, 3, 4});
    const int pads = r.Input<int32_t>({2, 2}, {1, 0, 0, 2}, true);
    const int out = r.Output(kTfLiteFloat32);
    r.Node({in, pads}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.shape(out), (std::vector<int>{3, 4}));
    EXPECT_EQ(r.values(out), (std::vector<float>{0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0}));
  }
  {
    // NHWC spatial padding of a 1x1x2x1 uint8 image by one pixel all round.
    OpRunner r(ops::Register_PAD());
    const int in = r.Input<uint8_t>({1, 1, 2, 1}, {7, 9});
    const int pads = r.Input<int32_t>({4, 2}, {0, 0, 1, 1, 1, 1, 0, 0}, true);
    const int out = r.Output(kTfLiteUInt8);
    r.Node({in, pads}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.shape(out), (std::vector<int>{1, 3, 4, 1}));
    EXPECT_EQ(r.values<uint8_t>(out), (std::vector<uint8_t>{0, 0, 0, 0, 0, 7, 9, 0, 0, 0, 0, 0}));
  }
  {
    // Padding only the innermost axis of a rank-5 tensor, and an empty input.
    OpRunner r(ops::Register_PAD());
    const int in = r.Input<float>({1, 2, 1, 1, 1}, {5, 6});
    const int pads = r.Input<int32_t>({5, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 1}, true);
    const int out = r.Output(kTfLiteFloat32);
    r.Node({in, pads}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.values(out), (std::vector<float>{0, 0, 5, 0, 0, 0, 6, 0}));

    OpRunner e(ops::Register_PAD());
    const int ein = e.Input<float>({0, 2}, {});
    const int epads = e.Input<int32_t>({2, 2}, {1, 0, 0, 1}, true);
    const int eout = e.Output(kTfLiteFloat32);
    e.Node({ein, epads}, {eout});
    ASSERT_EQ(e.Run(false), kTfLiteOk) << e.error();
    EXPECT_EQ(e.values(eout), (std::vector<float>{0, 0, 0}));
  }
}

TEST(Pad, PrepareRejectsBadPaddings) {
  struct Case {
    std::vector<int> pads_shape;
    std::vector<int32_t> pads;
    bool constant;
    const char* message;
  };
  const Case cases[] = {
      {{2, 2}, {0, 0, -1, 0}, true, "must not be negative"},
      {{3, 2}, {0, 0, 0, 0, 0, 0}, true, "expected [2,2]"},
      {{4}, {0, 0, 0, 0}, true, "expected [2,2]"},
      {{2, 2}, {0, 0, 1, 1}, false, "must be a constant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    OpRunner r(ops::Register_PAD());
    const int in = r.Input<float>({2, 2}, {1, 2, 3, 4});
    const int pads = r.Input<int32_t>(c.pads_shape, c.pads, c.constant);
    const int out = r.Output(kTfLiteFloat32);
    r.Node({in, pads}, {out});
    EXPECT_EQ(r.Prepare(), kTfLiteError);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

// --- CAST ------------------------------------------------------------------

TEST(Cast, ConvertsBetweenTypes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  {
    OpRunner r(ops::Register_CAST());
    const int in = r.Input<float>({7}, {1.9f, -1.9f, 0.0f, 3e9f, -3e9f, nan, 255.5f});
    const int out = r.Output(kTfLiteInt32);
    r.Node({in}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.values<int32_t>(out), (std::vector<int32_t>{1, -1, 0, std::numeric_limits<int32_t>::max(),
                                                            std::numeric_limits<int32_t>::min(), 0, 255}));
  }
  {
    OpRunner r(ops::Register_CAST());
    const int in = r.Input<float>({4}, {-3.0f, 12.7f, 300.0f, 255.0f});
    const int out = r.Output(kTfLiteUInt8);
    r.Node({in}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.values<uint8_t>(out), (std::vector<uint8_t>{0, 12, 255, 255}));
  }
  {
    OpRunner r(ops::Register_CAST());
    const int in = r.Input<uint8_t>({3}, {0, 128, 255});
    const int out = r.Output(kTfLiteFloat32);
    OpOptions o;
    o.in_data_type = kTfLiteUInt8;
    o.out_data_type = kTfLiteFloat32;
    r.Node({in}, {out}, o);
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.shape(out), (std::vector<int>{3}));
    EXPECT_EQ(r.values(out), (std::vector<float>{0, 128, 255}));
  }
  {
    // uint8 to float32 on the fast path too: groups of sixteen and a tail.
    std::vector<uint8_t> bytes(37);
    std::vector<float> want(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<uint8_t>(255 - 7 * i);
      want[i] = static_cast<float>(bytes[i]);
    }
    for (bool fast : {false, true}) {
      OpRunner r(ops::Register_CAST());
      const int in = r.Input<uint8_t>({1, 37}, bytes);
      const int out = r.Output(kTfLiteFloat32);
      r.Node({in}, {out});
      ASSERT_EQ(r.Run(fast), kTfLiteOk) << r.error();
      EXPECT_EQ(r.values(out), want) << "fast " << fast;
    }
  }
  {
    OpRunner r(ops::Register_CAST());
    const int in = r.Input<int32_t>({4}, {-1, 0, 2, 300});
    const int out = r.Output(kTfLiteBool);
    r.Node({in}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.values<uint8_t>(out), (std::vector<uint8_t>{1, 0, 1, 1}));
  }
  {
    OpRunner r(ops::Register_CAST());
    const int in = r.Input<int32_t>({3}, {-1, 300, 7});
    const int out = r.Output(kTfLiteInt8);
    r.Node({in}, {out});
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.values<int8_t>(out), (std::vector<int8_t>{-1, 44, 7}));  // wraps modulo 256
  }
}

TEST(Cast, PrepareRejectsUnsupportedOrMismatchedTypes) {
  OpRunner r(ops::Register_CAST());
  const int in = r.Input<float>({2}, {1, 2});
  const int out = r.Output(kTfLiteFloat16);
  r.Node({in}, {out});
  EXPECT_EQ(r.Prepare(), kTfLiteError);
  EXPECT_NE(r.error().find("output 0 has an unsupported type"), std::string::npos) << r.error();

  OpRunner m(ops::Register_CAST());
  const int in2 = m.Input<float>({2}, {1, 2});
  const int out2 = m.Output(kTfLiteInt32);
  OpOptions o;
  o.out_data_type = kTfLiteUInt8;
  m.Node({in2}, {out2}, o);
  EXPECT_EQ(m.Prepare(), kTfLiteError);
  EXPECT_NE(m.error().find("options name output type"), std::string::npos) << m.error();
}

// --- CONCATENATION ----------------------------------------------------------

TEST(Concatenation, JoinsAlongAxis) {
  struct Case {
    const char* name;
    int axis;
    Activation act;
    std::vector<int> want_shape;
    std::vector<float> want;
  };
  // Inputs: A = [[1,2],[3,4]] (2x2) and B = [[-5],[6]] (2x1) along the last
  // axis; the axis-0 cases use A and C = [[-7, 8]] (1x2).
  const Case cases[] = {
      {"last axis", 1, Activation::kNone, {2, 3}, {1, 2, -5, 3, 4, 6}},
      {"negative axis", -1, Activation::kNone, {2, 3}, {1, 2, -5, 3, 4, 6}},
      {"with relu", 1, Activation::kRelu, {2, 3}, {1, 2, 0, 3, 4, 6}},
      {"first axis", 0, Activation::kNone, {3, 2}, {1, 2, 3, 4, -7, 8}},
      {"first axis negative", -2, Activation::kRelu6, {3, 2}, {1, 2, 3, 4, 0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpRunner r(ops::Register_CONCATENATION());
    const int a = r.Input<float>({2, 2}, {1, 2, 3, 4});
    const bool along_rows = c.axis == 0 || c.axis == -2;
    const int b = along_rows ? r.Input<float>({1, 2}, {-7, 8}) : r.Input<float>({2, 1}, {-5, 6});
    const int out = r.Output(kTfLiteFloat32);
    OpOptions o;
    o.axis = c.axis;
    o.activation = c.act;
    r.Node({a, b}, {out}, o);
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.shape(out), c.want_shape);
    EXPECT_EQ(r.values(out), c.want);
  }
  {
    // Three int32 inputs along the middle axis, one of them empty.
    OpRunner r(ops::Register_CONCATENATION());
    const int a = r.Input<int32_t>({2, 1, 2}, {1, 2, 3, 4});
    const int e = r.Input<int32_t>({2, 0, 2}, {});
    const int b = r.Input<int32_t>({2, 2, 2}, {5, 6, 7, 8, 9, 10, 11, 12});
    const int out = r.Output(kTfLiteInt32);
    OpOptions o;
    o.axis = 1;
    r.Node({a, e, b}, {out}, o);
    ASSERT_EQ(r.Run(false), kTfLiteOk) << r.error();
    EXPECT_EQ(r.shape(out), (std::vector<int>{2, 3, 2}));
    EXPECT_EQ(r.values<int32_t>(out), (std::vector<int32_t>{1, 2, 5, 6, 7, 8, 3, 4, 9, 10, 11, 12}));
  }
}

TEST(Concatenation, PrepareRejectsMismatches) {
  struct Case {
    std::vector<int> sb;
    int axis;
    bool int_b;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {{2, 3}, 0, false, "only axis 0 may differ"},
      {{2}, 1, false, "ranks differ"},
      {{2, 2}, 2, false, "out of range"},
      {{2, 2}, -3, false, "out of range"},
      {{2, 2}, 1, true, "input 1 has type INT32"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    OpRunner r(ops::Register_CONCATENATION());
    const int a = r.Input<float>({2, 2}, {1, 2, 3, 4});
    const int b = c.int_b ? r.Input<int32_t>(c.sb, {}) : r.Input<float>(c.sb, {});
    const int out = r.Output(kTfLiteFloat32);
    OpOptions o;
    o.axis = c.axis;
    r.Node({a, b}, {out}, o);
    EXPECT_EQ(r.Prepare(), kTfLiteError);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace rt
}  // namespace tflite
