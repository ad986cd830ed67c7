// Helpers shared by the reader, interpreter and writer tests.
#ifndef ZVE_RUNTIME_TESTS_CORE_TEST_UTIL_H_
#define ZVE_RUNTIME_TESTS_CORE_TEST_UTIL_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "op_test_util.h"
#include "zve/model_writer.h"

namespace zve_test {

// Keeps every message reported, one per entry.
using CollectingReporter = tflite::rt::testing::MessageLog;

// The directory with the genuine converter files, or empty when
// ZVE_ASSETS_DIR is unset.
inline std::string AssetsDir() {
  const char* dir = std::getenv("ZVE_ASSETS_DIR");
  return dir != nullptr ? std::string(dir) : std::string();
}

// input [1,4,4,2] -> CONV_2D (3x3, SAME, relu) -> ADD with a constant ->
// MAX_POOL_2D 2x2 -> output [1,2,2,3]. Weights are a simple ramp.
inline zve::ModelWriter SmallModel() {
  using namespace tflite::rt;
  zve::ModelWriter w;
  std::vector<float> weights(3 * 3 * 3 * 2), bias{0.5f, -0.25f, 1.0f}, offset(3, 2.0f);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.01f * static_cast<float>(i) - 0.2f;
  const int in = w.AddTensor("input", kTfLiteFloat32, {1, 4, 4, 2});
  const int wt = w.AddTensor("conv/weights", kTfLiteFloat32, {3, 3, 3, 2}, weights.data(), weights.size() * 4);
  const int bs = w.AddTensor("conv/bias", kTfLiteFloat32, {3}, bias.data(), bias.size() * 4);
  const int conv = w.AddTensor("conv", kTfLiteFloat32, {1, 4, 4, 3});
  const int off = w.AddTensor("offset", kTfLiteFloat32, {3}, offset.data(), offset.size() * 4);
  const int sum = w.AddTensor("sum", kTfLiteFloat32, {1, 4, 4, 3});
  const int out = w.AddTensor("output", kTfLiteFloat32, {1, 2, 2, 3});
  w.AddOperator(kOpConv2D, {in, wt, bs}, {conv},
                tflite::rt::testing::WindowOptions(Padding::kSame, 1, 1, 1, 1, Activation::kRelu));
  w.AddOperator(kOpAdd, {conv, off}, {sum});
  w.AddOperator(kOpMaxPool2D, {sum}, {out}, tflite::rt::testing::PoolOptions(Padding::kValid, 2, 2, 2, 2));
  w.SetInputs({in});
  w.SetOutputs({out});
  return w;
}

}  // namespace zve_test

#endif  // ZVE_RUNTIME_TESTS_CORE_TEST_UTIL_H_
