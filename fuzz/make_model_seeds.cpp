// Writes the small seed models of the model-loader fuzz target:
//   make_model_seeds OUT_DIR
// Each model is a few operators on tiny tensors, so one Invoke is cheap and
// a mutation of any field is quickly tried through every stage.
#include <cstdio>
#include <string>
#include <vector>

#include "zve/model_writer.h"

using tflite::rt::Activation;
using tflite::rt::OpOptions;
using tflite::rt::Padding;
using namespace tflite::rt;  // operator codes

namespace {

std::vector<float> Ramp(size_t n, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (static_cast<float>(i % 11) - 5.0f) * step;
  return v;
}

int Const(zve::ModelWriter& w, const char* name, const std::vector<int>& shape, const std::vector<float>& v) {
  return w.AddTensor(name, kTfLiteFloat32, shape, v.data(), v.size() * sizeof(float));
}

int ConstInt(zve::ModelWriter& w, const char* name, const std::vector<int>& shape, const std::vector<int>& v) {
  return w.AddTensor(name, kTfLiteInt32, shape, v.data(), v.size() * sizeof(int));
}

// conv -> prelu -> max pool -> conv 1x1 -> softmax: a proposal network in small.
zve::ModelWriter ConvNet() {
  zve::ModelWriter w;
  const int x = w.AddTensor("x", kTfLiteFloat32, {1, 8, 8, 3});
  const int cw = Const(w, "cw", {4, 3, 3, 3}, Ramp(4 * 27, 0.05f));
  const int cb = Const(w, "cb", {4}, Ramp(4, 0.1f));
  const int c = w.AddTensor("c", kTfLiteFloat32, {1, 6, 6, 4});
  const int alpha = Const(w, "alpha", {1, 1, 4}, Ramp(4, 0.02f));
  const int p = w.AddTensor("p", kTfLiteFloat32, {1, 6, 6, 4});
  const int m = w.AddTensor("m", kTfLiteFloat32, {1, 3, 3, 4});
  const int kw = Const(w, "kw", {2, 1, 1, 4}, Ramp(8, 0.3f));
  const int k = w.AddTensor("k", kTfLiteFloat32, {1, 3, 3, 2});
  const int s = w.AddTensor("s", kTfLiteFloat32, {1, 3, 3, 2});
  OpOptions co;
  co.padding = Padding::kValid;
  co.stride_h = co.stride_w = 1;
  w.AddOperator(kOpConv2D, {x, cw, cb}, {c}, co);
  w.AddOperator(kOpPrelu, {c, alpha}, {p});
  OpOptions po;
  po.padding = Padding::kSame;
  po.stride_h = po.stride_w = 2;
  po.filter_height = po.filter_width = 2;
  w.AddOperator(kOpMaxPool2D, {p}, {m}, po);
  w.AddOperator(kOpConv2D, {m, kw, -1}, {k}, co);
  OpOptions so;
  so.beta = 1.0f;
  w.AddOperator(kOpSoftmax, {k}, {s}, so);
  w.SetInputs({x});
  w.SetOutputs({s});
  return w;
}

// depthwise conv -> average pool -> fully connected -> tanh, and a cast
// input: the embedding path in small.
zve::ModelWriter DenseNet() {
  zve::ModelWriter w;
  const int x8 = w.AddTensor("x8", kTfLiteUInt8, {1, 6, 6, 2});
  const int x = w.AddTensor("x", kTfLiteFloat32, {1, 6, 6, 2});
  const int dw = Const(w, "dw", {1, 3, 3, 4}, Ramp(36, 0.01f));
  const int db = Const(w, "db", {4}, Ramp(4, 0.1f));
  const int d = w.AddTensor("d", kTfLiteFloat32, {1, 6, 6, 4});
  const int a = w.AddTensor("a", kTfLiteFloat32, {1, 3, 3, 4});
  const int fw = Const(w, "fw", {5, 36}, Ramp(180, 0.02f));
  const int fb = Const(w, "fb", {5}, Ramp(5, 0.1f));
  const int f = w.AddTensor("f", kTfLiteFloat32, {1, 5});
  const int t = w.AddTensor("t", kTfLiteFloat32, {1, 5});
  OpOptions cast;
  cast.in_data_type = kTfLiteUInt8;
  cast.out_data_type = kTfLiteFloat32;
  w.AddOperator(kOpCast, {x8}, {x}, cast);
  OpOptions dwo;
  dwo.padding = Padding::kSame;
  dwo.stride_h = dwo.stride_w = 1;
  dwo.depth_multiplier = 2;
  dwo.activation = Activation::kRelu6;
  w.AddOperator(kOpDepthwiseConv2D, {x, dw, db}, {d}, dwo);
  OpOptions ao;
  ao.padding = Padding::kValid;
  ao.stride_h = ao.stride_w = 2;
  ao.filter_height = ao.filter_width = 2;
  w.AddOperator(kOpAveragePool2D, {d}, {a}, ao);
  OpOptions fo;
  fo.activation = Activation::kRelu;
  w.AddOperator(kOpFullyConnected, {a, fw, fb}, {f}, fo);
  w.AddOperator(kOpTanh, {f}, {t});
  w.SetInputs({x8});
  w.SetOutputs({t});
  return w;
}

// Broadcasting element-wise operators, reductions and unary operators.
zve::ModelWriter ElementwiseNet() {
  zve::ModelWriter w;
  const int x = w.AddTensor("x", kTfLiteFloat32, {1, 4, 3, 2});
  const int y = Const(w, "y", {1, 1, 3, 1}, Ramp(3, 0.5f));
  const int z = Const(w, "z", {2}, Ramp(2, 0.7f));
  const int add = w.AddTensor("add", kTfLiteFloat32, {1, 4, 3, 2});
  const int mul = w.AddTensor("mul", kTfLiteFloat32, {1, 4, 3, 2});
  const int sub = w.AddTensor("sub", kTfLiteFloat32, {1, 4, 3, 2});
  const int div = w.AddTensor("div", kTfLiteFloat32, {1, 4, 3, 2});
  const int mx = w.AddTensor("mx", kTfLiteFloat32, {1, 4, 3, 2});
  const int mn = w.AddTensor("mn", kTfLiteFloat32, {1, 4, 3, 2});
  const int ab = w.AddTensor("ab", kTfLiteFloat32, {1, 4, 3, 2});
  const int ex = w.AddTensor("ex", kTfLiteFloat32, {1, 4, 3, 2});
  const int ng = w.AddTensor("ng", kTfLiteFloat32, {1, 4, 3, 2});
  const int lg = w.AddTensor("lg", kTfLiteFloat32, {1, 4, 3, 2});
  const int axes = ConstInt(w, "axes", {2}, {1, 2});
  const int mean = w.AddTensor("mean", kTfLiteFloat32, {1, 2});
  const int sum = w.AddTensor("sum", kTfLiteFloat32, {1, 1, 1, 2});
  const int rmax = w.AddTensor("rmax", kTfLiteFloat32, {1, 2});
  OpOptions relu;
  relu.activation = Activation::kRelu;
  w.AddOperator(kOpAdd, {x, y}, {add}, relu);
  w.AddOperator(kOpMul, {add, z}, {mul});
  w.AddOperator(kOpSub, {mul, y}, {sub});
  w.AddOperator(kOpDiv, {sub, z}, {div});
  w.AddOperator(kOpMaximum, {div, y}, {mx});
  w.AddOperator(kOpMinimum, {mx, z}, {mn});
  w.AddOperator(kOpAbs, {mn}, {ab});
  w.AddOperator(kOpExp, {ab}, {ex});
  w.AddOperator(kOpNeg, {ex}, {ng});
  w.AddOperator(kOpLogistic, {ng}, {lg});
  OpOptions keep;
  keep.keep_dims = true;
  w.AddOperator(kOpMean, {lg, axes}, {mean});
  w.AddOperator(kOpSum, {lg, axes}, {sum}, keep);
  w.AddOperator(kOpReduceMax, {lg, axes}, {rmax});
  w.SetInputs({x});
  w.SetOutputs({mean, sum, rmax});
  return w;
}

// Shape operators: pad, transpose, reshape, concatenation, relu, relu6.
zve::ModelWriter ShapeNet() {
  zve::ModelWriter w;
  const int x = w.AddTensor("x", kTfLiteFloat32, {1, 3, 2, 2});
  const int pads = ConstInt(w, "pads", {4, 2}, {0, 0, 1, 1, 0, 1, 0, 0});
  const int p = w.AddTensor("p", kTfLiteFloat32, {1, 5, 3, 2});
  const int perm = ConstInt(w, "perm", {4}, {0, 3, 2, 1});
  const int t = w.AddTensor("t", kTfLiteFloat32, {1, 2, 3, 5});
  const int shape = ConstInt(w, "shape", {2}, {1, 30});
  const int r = w.AddTensor("r", kTfLiteFloat32, {1, 30});
  const int r1 = w.AddTensor("r1", kTfLiteFloat32, {1, 30});
  const int r6 = w.AddTensor("r6", kTfLiteFloat32, {1, 30});
  const int cat = w.AddTensor("cat", kTfLiteFloat32, {1, 60});
  w.AddOperator(kOpPad, {x, pads}, {p});
  w.AddOperator(kOpTranspose, {p, perm}, {t});
  OpOptions ro;
  ro.has_new_shape = true;
  ro.new_shape = {1, 30};
  w.AddOperator(kOpReshape, {t, shape}, {r}, ro);
  w.AddOperator(kOpRelu, {r}, {r1});
  w.AddOperator(kOpRelu6, {r}, {r6});
  OpOptions co;
  co.axis = 1;
  w.AddOperator(kOpConcatenation, {r1, r6}, {cat}, co);
  w.SetInputs({x});
  w.SetOutputs({cat});
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_model_seeds OUT_DIR\n");
    return 2;
  }
  const std::string out = argv[1];
  const struct {
    const char* name;
    zve::ModelWriter model;
  } seeds[] = {{"conv.tflite", ConvNet()},
               {"dense.tflite", DenseNet()},
               {"elementwise.tflite", ElementwiseNet()},
               {"shape.tflite", ShapeNet()}};
  for (const auto& s : seeds) {
    std::string error;
    if (!s.model.WriteFile(out + "/" + s.name, &error)) {
      std::fprintf(stderr, "make_model_seeds: %s: %s\n", s.name, error.c_str());
      return 1;
    }
  }
  return 0;
}
