// Whole networks through tflite::Interpreter, the fast path against the
// reference kernels in one run: pnet resized to a 384 x 288 frame (the
// model's own input is a portrait [1, 1280, 960, 3]), rnet and onet at batch
// 1, MobileFaceNet at the batch of 2 its converter fixed (a RESHAPE to a
// constant [2, 192] follows the convolutions, so batch 1 is not valid). The .tflite files are read from $ZVE_ASSETS_DIR;
// networks whose files are missing are skipped. GFLOP/s counts the
// multiply-adds of the convolutions and fully connected layers (two
// operations each).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel_api.h"
#include "model_data.h"
#include "kernels/optimized/conv_direct.h"
#include "ratio_reporter.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

struct Network {
  const char* name;
  const char* file;
  // New input shape, or empty to keep the model's.
  std::vector<int> input_shape;
};

const Network kNetworks[] = {
    {"pnet_384x288", "pnet.tflite", {1, 384, 288, 3}},
    {"rnet", "rnet.tflite", {}},
    {"onet", "onet.tflite", {}},
    {"MobileFaceNet_batch2", "MobileFaceNet.tflite", {}},
};

// Multiply-adds times two of the convolutions and fully connected layers,
// from the shapes the interpreter inferred.
double CountFlops(const tflite::rt::ModelData& model, tflite::Interpreter& interpreter) {
  using namespace tflite::rt;
  double flops = 0;
  for (const OperatorData& op : model.operators()) {
    if (op.inputs.size() < 2 || op.outputs.empty()) continue;
    const TfLiteTensor* in = interpreter.tensor(op.inputs[0]);
    const TfLiteTensor* w = interpreter.tensor(op.inputs[1]);
    const TfLiteTensor* out = interpreter.tensor(op.outputs[0]);
    if (in == nullptr || w == nullptr || out == nullptr) continue;
    const double out_elements = static_cast<double>(NumElements(out));
    if (op.builtin_code == kOpConv2D && NumDims(w) == 4) {
      flops += 2.0 * out_elements * Dim(w, 1) * Dim(w, 2) * Dim(w, 3);
    } else if (op.builtin_code == kOpDepthwiseConv2D && NumDims(w) == 4) {
      flops += 2.0 * out_elements * Dim(w, 1) * Dim(w, 2);
    } else if (op.builtin_code == kOpFullyConnected && NumDims(w) == 2) {
      flops += 2.0 * out_elements * Dim(w, 1);
    }
  }
  return flops;
}

// `engine` picks CONV_2D's fast kernel (the default, or XNNPACK).
void BM_Network(benchmark::State& state, const std::string& path, const Network& net, bool fast,
                tflite::rt::optimized::ConvEngine engine) {
  std::unique_ptr<tflite::FlatBufferModel> model = tflite::FlatBufferModel::BuildFromFile(path.c_str());
  if (model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk) {
    state.SkipWithError("interpreter was not built");
    return;
  }
  interpreter->UseReferenceKernels(!fast);
  if (!net.input_shape.empty() &&
      interpreter->ResizeInputTensor(interpreter->inputs()[0], net.input_shape) != kTfLiteOk) {
    state.SkipWithError("input was not resized");
    return;
  }
  tflite::rt::optimized::SetConvEngine(engine);
  const TfLiteStatus allocated = interpreter->AllocateTensors();
  tflite::rt::optimized::SetConvEngine(tflite::rt::optimized::ConvEngine::kAuto);
  if (allocated != kTfLiteOk) {
    state.SkipWithError("tensors were not allocated");
    return;
  }
  TfLiteTensor* input = interpreter->input_tensor(0);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (size_t i = 0; i < input->bytes / sizeof(float); ++i) input->data.f[i] = d(rng);
  for (auto _ : state) {
    if (interpreter->Invoke() != kTfLiteOk) {
      state.SkipWithError("Invoke failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.counters["GFLOP/s"] = benchmark::Counter(CountFlops(*model->data(), *interpreter) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("ZVE_ASSETS_DIR");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "ZVE_ASSETS_DIR is not set; no network to run\n");
  }
  std::vector<std::string> paths;
  for (const Network& net : kNetworks) {
    const std::string path = std::string(dir != nullptr ? dir : "") + "/" + net.file;
    if (dir == nullptr || *dir == '\0') continue;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
    } else {
      std::fprintf(stderr, "skipping %s: %s is missing\n", net.name, path.c_str());
      continue;
    }
    for (const zve_bench::Variant& v : zve_bench::kVariants) {
      benchmark::RegisterBenchmark((std::string(net.name) + v.suffix).c_str(), [path, &net, v](benchmark::State& s) {
        BM_Network(s, path, net, v.fast, v.engine);
      })->Unit(benchmark::kMicrosecond);
    }
  }
  return zve_bench::RunWithRatios(argc, argv);
}
