// The P-Net layers at a 384 x 288 frame (NHWC [1, 384, 288, 3]), one kernel
// at a time: the XNNPACK path against the reference kernel, with GFLOP/s
// (a multiply-add counts as two operations).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kernels/op_util.h"
#include "op_test_util.h"
#include "kernels/optimized/conv_direct.h"
#include "ratio_reporter.h"

namespace {

using tflite::rt::Activation;
using tflite::rt::OpOptions;
using tflite::rt::Padding;
using tflite::rt::testing::OpRunner;
using tflite::rt::testing::RandomFloats;

enum class Kind { kConv, kMaxPool, kPrelu };

struct Layer {
  const char* name;
  Kind kind;
  int in_h, in_w, in_c, out_c, kernel, stride;
  Padding padding;
};

// P-Net on [1, 384, 288, 3]: conv 3x3 VALID, PReLU, max pool 2x2/2 SAME, ...
const Layer kLayers[] = {
    {"conv1_3x3_3to10", Kind::kConv, 384, 288, 3, 10, 3, 1, Padding::kValid},
    {"prelu1_10", Kind::kPrelu, 382, 286, 10, 10, 1, 1, Padding::kValid},
    {"pool1_2x2s2", Kind::kMaxPool, 382, 286, 10, 10, 2, 2, Padding::kSame},
    {"conv2_3x3_10to16", Kind::kConv, 191, 143, 10, 16, 3, 1, Padding::kValid},
    {"conv3_3x3_16to32", Kind::kConv, 189, 141, 16, 32, 3, 1, Padding::kValid},
    {"conv4_1_1x1_32to2", Kind::kConv, 187, 139, 32, 2, 1, 1, Padding::kValid},
    {"conv4_2_1x1_32to4", Kind::kConv, 187, 139, 32, 4, 1, 1, Padding::kValid},
};

// `engine` picks CONV_2D's fast kernel (the default, or XNNPACK).
void BM_Layer(benchmark::State& state, const Layer& layer, bool fast, tflite::rt::optimized::ConvEngine engine) {
  tflite::rt::optimized::SetConvEngine(engine);
  std::mt19937 rng(42);
  const TfLiteRegistration* kernel = layer.kind == Kind::kConv      ? tflite::rt::ops::Register_CONV_2D()
                                     : layer.kind == Kind::kMaxPool ? tflite::rt::ops::Register_MAX_POOL_2D()
                                                                    : tflite::rt::ops::Register_PRELU();
  OpRunner h(kernel);
  const size_t in_count = static_cast<size_t>(layer.in_h) * layer.in_w * layer.in_c;
  const int in = h.Input({1, layer.in_h, layer.in_w, layer.in_c}, RandomFloats(in_count, rng));
  std::vector<int> inputs = {in};
  OpOptions o;
  o.padding = layer.padding;
  o.stride_h = o.stride_w = layer.stride;
  if (layer.kind == Kind::kConv) {
    const size_t filter = static_cast<size_t>(layer.out_c) * layer.kernel * layer.kernel * layer.in_c;
    inputs.push_back(h.Input({layer.out_c, layer.kernel, layer.kernel, layer.in_c}, RandomFloats(filter, rng), true));
    inputs.push_back(h.Input({layer.out_c}, RandomFloats(static_cast<size_t>(layer.out_c), rng), true));
  } else if (layer.kind == Kind::kMaxPool) {
    o.filter_height = o.filter_width = layer.kernel;
  } else {
    inputs.push_back(h.Input({1, 1, layer.in_c}, RandomFloats(static_cast<size_t>(layer.in_c), rng, 0, 1), true));
  }
  const int out = h.Output();
  h.Node(inputs, {out}, o);
  if (h.Bind(fast) != kTfLiteOk) {
    state.SkipWithError(h.error().c_str());
    return;
  }
  tflite::rt::optimized::SetConvEngine(tflite::rt::optimized::ConvEngine::kAuto);
  const auto* node_state = static_cast<const tflite::rt::XnnNodeState*>(h.node().state.get());
  if (fast && !node_state->FastPathReady()) {
    state.SkipWithError("fast path not taken");
    return;
  }
  for (auto _ : state) {
    if (h.Eval() != kTfLiteOk) {
      state.SkipWithError("eval failed");
      return;
    }
    benchmark::DoNotOptimize(h.data(out));
    benchmark::ClobberMemory();
  }
  const double out_elements = static_cast<double>(tflite::rt::NumElements(h.tensor(out)));
  const double flops = layer.kind == Kind::kConv
                           ? 2.0 * out_elements * layer.kernel * layer.kernel * layer.in_c
                           : out_elements * (layer.kind == Kind::kMaxPool ? layer.kernel * layer.kernel : 1);
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  for (const Layer& layer : kLayers) {
    for (const zve_bench::Variant& v : zve_bench::kVariants) {
      if (layer.kind != Kind::kConv && v.engine == tflite::rt::optimized::ConvEngine::kXnnpack) continue;
      benchmark::RegisterBenchmark((std::string("pnet384x288/") + layer.name + v.suffix).c_str(),
                                   [&layer, v](benchmark::State& s) { BM_Layer(s, layer, v.fast, v.engine); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return zve_bench::RunWithRatios(argc, argv);
}
