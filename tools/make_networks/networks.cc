#include "networks.h"

#include "graph_rebuild.h"
#include "zve/model_writer.h"

namespace zve {
namespace tools {

namespace op = tflite::rt;

namespace {

constexpr ProposalScale Scale(int i) {
  return {zve::kDetectionFileNames[i], zve::kProposalShapes[i].input_width, zve::kProposalShapes[i].input_height,
          zve::kProposalShapes[i].map_rows, zve::kProposalShapes[i].map_cols};
}

}  // namespace

const ProposalScale kProposalScales[5] = {Scale(0), Scale(1), Scale(2), Scale(3), Scale(4)};

namespace {

void RequireSingleInput(const op::ModelData& net, size_t outputs) {
  if (net.inputs().size() != 1 || net.outputs().size() < outputs)
    throw RebuildError(net.origin() + ": unexpected graph inputs or outputs");
}

// float32 [1, 3, W, H] input, transposed to [1, W, H, 3] and bound to the
// source graph's input.
void PlanarInput(GraphRebuilder& rb, const op::ModelData& net, int width, int height) {
  const int in = rb.NewTensor("input", kTfLiteFloat32, {1, 3, width, height});
  const int perm = rb.NewInt32Constant("input/perm", {0, 2, 3, 1});
  const int nhwc = rb.NewTensor("input/nhwc", kTfLiteFloat32, {1, width, height, 3});
  rb.AddOperator(op::kOpTranspose, {in, perm}, {nhwc});
  rb.Bind(net.inputs()[0], nhwc);
}

// [1, W', H', C] -> [1, C, W', H'].
int PlanesByColumn(GraphRebuilder& rb, int nhwc, const std::string& name) {
  const std::vector<int>& s = rb.shape(nhwc);
  if (s.size() != 4 || s[0] != 1) throw RebuildError(name + ": map of shape " + ShapeText(s));
  const int perm = rb.NewInt32Constant(name + "/perm", {0, 3, 1, 2});
  const int planes = rb.NewTensor(name, kTfLiteFloat32, {1, s[3], s[1], s[2]});
  rb.AddOperator(op::kOpTranspose, {nhwc, perm}, {planes});
  return planes;
}

}  // namespace

std::vector<uint8_t> MakeProposalNet(const op::ModelData& pnet, int width, int height, bool fuse_prelu) {
  RequireSingleInput(pnet, 2);
  ModelWriter w;
  GraphRebuilder rb(pnet, w, fuse_prelu);
  PlanarInput(rb, pnet, width, height);
  const int logits = rb.Emit(rb.SoftmaxInput(pnet.outputs()[0]));
  const int offsets = rb.Emit(pnet.outputs()[1]);
  const int out0 = PlanesByColumn(rb, logits, "logits");
  const int out1 = PlanesByColumn(rb, offsets, "offsets");
  w.SetInputs({0});
  w.SetOutputs({out0, out1});
  w.SetDescription("proposal network " + std::to_string(width) + "x" + std::to_string(height));
  return w.Finish();
}

std::vector<uint8_t> MakeStageNet(const op::ModelData& net, int size, bool fuse_prelu) {
  RequireSingleInput(net, 2);
  ModelWriter w;
  GraphRebuilder rb(net, w, fuse_prelu);
  PlanarInput(rb, net, size, size);
  std::vector<int> outputs{rb.Emit(rb.SoftmaxInput(net.outputs()[0]))};
  for (size_t k = 1; k < net.outputs().size(); ++k) outputs.push_back(rb.Emit(net.outputs()[k]));
  w.SetInputs({0});
  w.SetOutputs(outputs);
  w.SetDescription(size == kRefineSize ? "refinement network" : "output network");
  return w.Finish();
}

std::vector<uint8_t> MakeEmbeddingNet(const op::ModelData& mfn, bool fuse_prelu) {
  RequireSingleInput(mfn, 1);
  ModelWriter w;
  GraphRebuilder rb(mfn, w, fuse_prelu);
  const int n = kEmbeddingSize;
  const int bytes = rb.NewTensor("input", kTfLiteUInt8, {1, n, n, 3});
  const int as_float = rb.NewTensor("input/float", kTfLiteFloat32, {1, n, n, 3});
  op::OpOptions cast;
  cast.in_data_type = kTfLiteUInt8;
  cast.out_data_type = kTfLiteFloat32;
  rb.AddOperator(op::kOpCast, {bytes}, {as_float}, cast);
  const int mean = rb.NewFloatConstant("input/mean", {1}, {127.5f});
  const int centred = rb.NewTensor("input/centred", kTfLiteFloat32, {1, n, n, 3});
  rb.AddOperator(op::kOpSub, {as_float, mean}, {centred});
  const int scale = rb.NewFloatConstant("input/scale", {1}, {0.0078125f});
  const int scaled = rb.NewTensor("input/scaled", kTfLiteFloat32, {1, n, n, 3});
  rb.AddOperator(op::kOpMul, {centred, scale}, {scaled});
  rb.Bind(mfn.inputs()[0], scaled);

  const int embedding = rb.Emit(mfn.outputs()[0]);
  if (rb.shape(embedding) != std::vector<int>{1, kEmbeddingValues})
    throw RebuildError("embedding of shape " + ShapeText(rb.shape(embedding)));
  const int32_t pads[4] = {0, 0, 0, kEmbeddingOutputs - kEmbeddingValues};
  const int paddings = rb.NewConstant("output/paddings", kTfLiteInt32, {2, 2}, pads, sizeof(pads));
  const int out = rb.NewTensor("output", kTfLiteFloat32, {1, kEmbeddingOutputs});
  rb.AddOperator(op::kOpPad, {embedding, paddings}, {out});
  w.SetInputs({bytes});
  w.SetOutputs({out});
  w.SetDescription("face embedding network");
  return w.Finish();
}

std::vector<uint8_t> MakeReference(const op::ModelData& net, int softmax_output) {
  ModelWriter w = ModelWriter::FromModel(net);
  std::vector<int> outputs;
  if (softmax_output >= 0) {
    ModelWriter scratch;
    GraphRebuilder rb(net, scratch, false);
    outputs.push_back(rb.SoftmaxInput(net.outputs().at(static_cast<size_t>(softmax_output))));
  }
  for (int t : net.outputs()) outputs.push_back(t);
  w.SetOutputs(outputs);
  return w.Finish();
}

}  // namespace tools
}  // namespace zve
