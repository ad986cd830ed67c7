// Fully connected projection. The parameters are copied into mWeight and
// mBias on the first call of the process, so this program's tests share one
// fixture that makes that first call.
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "mtcnn_zve.h"

namespace {

// Weight: output i selects input (3 i + 1) mod 256 with weight 1; a small
// dense part on output 0 so that the product itself is exercised.
struct Params {
  std::vector<float> w = std::vector<float>(128 * 256, 0.f);
  std::vector<float> b = std::vector<float>(128, 0.f);
  Params() {
    for (int i = 0; i < 128; ++i) {
      w[256 * i + (3 * i + 1) % 256] = 1.f;
      b[i] = 0.01f * i;
    }
    for (int j = 0; j < 256; ++j) w[j] += 0.5f;  // output 0: 0.5 * sum + x[1]
  }
};

class Projection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static Params p;
    params = &p;
    ASSERT_TRUE(mWeight.rows == 128 && mWeight.cols == 256 && mWeight.type() == CV_32F && mWeight.isContinuous());
    ASSERT_TRUE(mBias.rows == 128 && mBias.cols == 1 && mBias.type() == CV_32F);
    std::vector<float> x(256, 1.f);
    getFullyConnectedResult(x.data(), p.w.data(), p.b.data());  // the one-time copy
  }
  static Params* params;

  static std::vector<float> Expected(const std::vector<float>& x) {
    double n = 0;
    for (float v : x) n += double(v) * v;
    n = std::sqrt(n);
    std::vector<float> y(128);
    for (int i = 0; i < 128; ++i) {
      double s = params->b[i];
      for (int j = 0; j < 256; ++j) s += double(params->w[256 * i + j]) * (x[j] / n);
      y[i] = static_cast<float>(s);
    }
    return y;
  }
};
Params* Projection::params = nullptr;

std::vector<float> RandomInput(unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, 1.f);
  std::vector<float> x(256);
  for (float& v : x) v = d(rng) * scale;
  return x;
}

TEST_F(Projection, MatricesHoldTheFirstCallsParameters) {
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(mBias.at<float>(i, 0), params->b[i]);
    for (int j = 0; j < 256; ++j) ASSERT_EQ(mWeight.at<float>(i, j), params->w[256 * i + j]) << i << "," << j;
  }
}

TEST_F(Projection, NormalisesInputThenAffineMapAndKeepsSecondHalf) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::vector<float> x = RandomInput(seed, 3.f), f = x;
    getFullyConnectedResult(f.data(), params->w.data(), params->b.data());
    std::vector<float> want = Expected(x);
    for (int i = 0; i < 128; ++i) EXPECT_NEAR(f[i], want[i], 1e-5) << i;
    for (int i = 128; i < 256; ++i) ASSERT_EQ(f[i], x[i]) << "second half written at " << i;
    // Output i > 0 selects input 3 i + 1 over the norm, plus its bias.
    double n = 0;
    for (float v : x) n += double(v) * v;
    EXPECT_NEAR(f[5], x[16] / std::sqrt(n) + 0.05, 1e-6);
  }
}

TEST_F(Projection, AnyPositiveScalingGivesTheSameOutputs) {
  std::vector<float> base = RandomInput(9, 1.f);
  std::vector<float> ref = base;
  getFullyConnectedResult(ref.data(), params->w.data(), params->b.data());
  for (float s : {1e-3f, 0.5f, 7.f, 1e4f}) {
    std::vector<float> f(256);
    for (int j = 0; j < 256; ++j) f[j] = base[j] * s;
    getFullyConnectedResult(f.data(), params->w.data(), params->b.data());
    for (int i = 0; i < 128; ++i) EXPECT_NEAR(f[i], ref[i], 1e-5) << "scale " << s << " output " << i;
  }
}

TEST_F(Projection, AllZeroInputGivesNaN) {
  std::vector<float> f(256, 0.f);
  getFullyConnectedResult(f.data(), params->w.data(), params->b.data());
  for (int i = 0; i < 128; ++i) EXPECT_TRUE(std::isnan(f[i])) << i;
}

TEST_F(Projection, LaterParametersAreIgnored) {
  std::vector<float> x = RandomInput(4, 1.f), f1 = x, f2 = x;
  getFullyConnectedResult(f1.data(), params->w.data(), params->b.data());
  std::vector<float> other_w(128 * 256, -3.f), other_b(128, 42.f);
  getFullyConnectedResult(f2.data(), other_w.data(), other_b.data());
  EXPECT_EQ(f1, f2);
  std::vector<float> f3 = x;
  getFullyConnectedResult(f3.data(), nullptr, nullptr);  // not read any more
  EXPECT_EQ(f1, f3);
  getFullyConnectedResult(nullptr, nullptr, nullptr);  // no buffer: nothing
}

TEST(ProjectionGlobals, RawBuffersNullAndVirtAddrZero) {
  EXPECT_EQ(fc_weight_data, nullptr);
  EXPECT_EQ(fc_bias_data, nullptr);
  EXPECT_EQ(virt_addr, 0);
}

}  // namespace
