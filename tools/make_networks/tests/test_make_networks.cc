// The graph rebuilding of make_networks on small graphs written here in the
// packaged graphs' style, and the projection parameters.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "graph_rebuild.h"
#include "networks.h"
#include "projection.h"
#include "zve/model_reader.h"
#include "zve/model_writer.h"

namespace {

using namespace zve::tools;
namespace op = tflite::rt;

std::vector<float> Random(size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Writes small graphs; every run-time tensor gets the shape it has at the
// graph's own input size.
struct Graph {
  zve::ModelWriter w;
  unsigned seed = 1;
  int Tensor(const std::string& name, const std::vector<int>& shape) {
    return w.AddTensor(name, kTfLiteFloat32, shape);
  }
  int Const(const std::string& name, const std::vector<int>& shape) {
    const std::vector<float> v = Random(ElementCount(shape), seed++);
    return w.AddTensor(name, kTfLiteFloat32, shape, v.data(), v.size() * sizeof(float));
  }
  int Int32(const std::string& name, const std::vector<int>& shape, const std::vector<int32_t>& v) {
    return w.AddTensor(name, kTfLiteInt32, shape, v.data(), v.size() * sizeof(int32_t));
  }
  int Op(int code, const std::vector<int>& in, const std::string& name, const std::vector<int>& shape,
         const op::OpOptions& o = op::OpOptions()) {
    const int t = Tensor(name, shape);
    w.AddOperator(code, in, {t}, o);
    return t;
  }
  int Conv(int in, int out_channels, int k, int in_channels, const std::string& name, const std::vector<int>& shape) {
    op::OpOptions o;
    o.padding = op::Padding::kValid;
    o.stride_w = o.stride_h = 1;
    const int f = Const(name + "/w", {out_channels, k, k, in_channels});
    const int b = Const(name + "/b", {out_channels});
    return Op(op::kOpConv2D, {in, f, b}, name, shape, o);
  }
  // RELU(x) + alpha * NEG(RELU(NEG(x)))
  int PreluByNeg(int x, int channels, const std::vector<int>& shape) {
    const int relu = Op(op::kOpRelu, {x}, "relu", shape);
    const int neg = Op(op::kOpNeg, {x}, "neg", shape);
    const int relu1 = Op(op::kOpRelu, {neg}, "relu1", shape);
    const int neg1 = Op(op::kOpNeg, {relu1}, "neg1", shape);
    const int mul = Op(op::kOpMul, {Const("alpha", {channels}), neg1}, "mul", shape);
    return Op(op::kOpAdd, {relu, mul}, "prelu", shape);
  }
  // RELU(x) + m * (x - ABS(x))
  int PreluByAbs(int x, int channels, const std::vector<int>& shape) {
    const int relu = Op(op::kOpRelu, {x}, "relu", shape);
    const int abs = Op(op::kOpAbs, {x}, "abs", shape);
    const int sub = Op(op::kOpSub, {x, abs}, "sub", shape);
    const int mul = Op(op::kOpMul, {Const("m", {channels}), sub}, "mul", shape);
    return Op(op::kOpAdd, {relu, mul}, "prelu", shape);
  }
  // REDUCE_MAX / SUB / EXP / SUM / DIV over the last axis.
  int Softmax(int x, const std::vector<int>& shape) {
    std::vector<int> reduced = shape;
    reduced.back() = 1;
    op::OpOptions keep;
    keep.keep_dims = true;
    const int axis = Int32("axis", {}, {static_cast<int32_t>(shape.size() - 1)});
    const int max = Op(op::kOpReduceMax, {x, axis}, "max", reduced, keep);
    const int sub = Op(op::kOpSub, {x, max}, "shifted", shape);
    const int exp = Op(op::kOpExp, {sub}, "exp", shape);
    const int sum = Op(op::kOpSum, {exp, axis}, "sum", reduced, keep);
    return Op(op::kOpDiv, {exp, sum}, "prob", shape);
  }
  std::unique_ptr<op::ModelData> Read() {
    const std::vector<uint8_t> bytes = w.Finish();
    std::string error;
    auto model = zve::ReadModelBuffer(bytes.data(), bytes.size(), &error);
    EXPECT_TRUE(model) << error;
    return model;
  }
};

// P-Net in miniature, NHWC input [1, 10, 8, 3] (the transposed image):
// conv 3x3, PReLU, max-pool 2x2/2 SAME, 1x1 convs to 2 logits (softmax) and
// 4 offsets.
std::unique_ptr<op::ModelData> MiniProposalGraph() {
  Graph g;
  const int in = g.Tensor("input", {1, 10, 8, 3});
  const int c1 = g.Conv(in, 4, 3, 3, "conv1", {1, 8, 6, 4});
  const int p1 = g.PreluByNeg(c1, 4, {1, 8, 6, 4});
  op::OpOptions pool;
  pool.stride_w = pool.stride_h = 2;
  pool.filter_width = pool.filter_height = 2;
  const int pooled = g.Op(op::kOpMaxPool2D, {p1}, "pool", {1, 4, 3, 4}, pool);
  const int logits = g.Conv(pooled, 2, 1, 4, "logits", {1, 4, 3, 2});
  const int offsets = g.Conv(pooled, 4, 1, 4, "offsets", {1, 4, 3, 4});
  const int prob = g.Softmax(logits, {1, 4, 3, 2});
  g.w.SetInputs({in});
  g.w.SetOutputs({prob, offsets});
  return g.Read();
}

std::vector<int> OperatorCodes(const std::vector<uint8_t>& bytes) {
  std::string error;
  auto model = zve::ReadModelBuffer(bytes.data(), bytes.size(), &error);
  EXPECT_TRUE(model) << error;
  std::vector<int> codes;
  if (model)
    for (const auto& o : model->operators()) codes.push_back(o.builtin_code);
  return codes;
}

int Count(const std::vector<int>& v, int x) { return static_cast<int>(std::count(v.begin(), v.end(), x)); }

TEST(MakeProposalNet, PlanarInputAndColumnMajorMapsMatchTheSourceGraphExactly) {
  auto src = MiniProposalGraph();
  ASSERT_TRUE(src);
  const int W = 7, H = 9;        // a frame size other than the source's
  const int cols = 3, rows = 4;  // conv 5x7, pool 3x4
  for (bool fuse : {true, false}) {
    SCOPED_TRACE(fuse ? "PReLU fused" : "PReLU spelled out");
    const std::vector<uint8_t> bytes = MakeProposalNet(*src, W, H, fuse);
    const std::vector<int> codes = OperatorCodes(bytes);
    EXPECT_EQ(codes.front(), op::kOpTranspose);
    EXPECT_EQ(Count(codes, op::kOpPrelu), fuse ? 1 : 0);
    EXPECT_EQ(Count(codes, op::kOpNeg), fuse ? 0 : 2);
    for (int cut : {op::kOpExp, op::kOpDiv, op::kOpSum, op::kOpReduceMax}) EXPECT_EQ(Count(codes, cut), 0);

    Net made = LoadNet(bytes, "made");
    Net ref = LoadNet(MakeReference(*src, 0), "reference");
    ASSERT_EQ(ref.interpreter->ResizeInputTensor(ref.interpreter->inputs()[0], {1, W, H, 3}), kTfLiteOk);
    ASSERT_EQ(ref.interpreter->AllocateTensors(), kTfLiteOk);

    // An image of W columns and H rows, three channels.
    const std::vector<float> pixels = Random(static_cast<size_t>(W) * H * 3, 7);
    std::vector<float> planar(pixels.size()), nhwc(pixels.size());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int c = 0; c < 3; ++c) {
          const float v = pixels[(static_cast<size_t>(y) * W + x) * 3 + c];
          planar[(static_cast<size_t>(c) * W + x) * H + y] = v;
          nhwc[(static_cast<size_t>(x) * H + y) * 3 + c] = v;
        }
    std::memcpy(made.interpreter->input_tensor(0)->data.raw, planar.data(), planar.size() * 4);
    std::memcpy(ref.interpreter->input_tensor(0)->data.raw, nhwc.data(), nhwc.size() * 4);
    Invoke(made, "made");
    Invoke(ref, "reference");

    const TfLiteTensor* out0 = made.interpreter->output_tensor(0);
    const TfLiteTensor* out1 = made.interpreter->output_tensor(1);
    ASSERT_EQ(out0->dims->size, 4);
    EXPECT_EQ(std::vector<int>(out0->dims->data, out0->dims->data + 4), (std::vector<int>{1, 2, cols, rows}));
    EXPECT_EQ(std::vector<int>(out1->dims->data, out1->dims->data + 4), (std::vector<int>{1, 4, cols, rows}));
    const float* logits = reinterpret_cast<const float*>(out0->data.raw);
    const float* offsets = reinterpret_cast<const float*>(out1->data.raw);
    const float* ref_logits = reinterpret_cast<const float*>(ref.interpreter->output_tensor(0)->data.raw);
    const float* ref_offsets = reinterpret_cast<const float*>(ref.interpreter->output_tensor(2)->data.raw);
    int negatives = 0;
    for (int c = 0; c < cols; ++c)
      for (int r = 0; r < rows; ++r) {
        const size_t cell = static_cast<size_t>(c) * rows + r;  // source map [x][y]
        for (int p = 0; p < 2; ++p)
          EXPECT_EQ(logits[static_cast<size_t>(p) * rows * cols + cell], ref_logits[cell * 2 + p]) << c << "," << r;
        for (int p = 0; p < 4; ++p) {
          EXPECT_EQ(offsets[static_cast<size_t>(p) * rows * cols + cell], ref_offsets[cell * 4 + p]);
          negatives += ref_offsets[cell * 4 + p] < 0;
        }
      }
    EXPECT_GT(negatives, 0);  // the outputs are not trivially clamped
  }
}

TEST(GraphRebuilder, FusesTheAbsFormOfPreluAndFollowsANewBatchThroughReshape) {
  Graph g;
  const int in = g.Tensor("input", {2, 4, 4, 3});
  const int c1 = g.Conv(in, 5, 3, 3, "conv1", {2, 2, 2, 5});
  const int p1 = g.PreluByAbs(c1, 5, {2, 2, 2, 5});
  const int c2 = g.Conv(p1, 6, 2, 5, "conv2", {2, 1, 1, 6});
  op::OpOptions reshape;
  reshape.has_new_shape = true;
  reshape.new_shape = {2, 6};
  const int out = g.Op(op::kOpReshape, {c2, g.Int32("shape", {2}, {2, 6})}, "embeddings", {2, 6}, reshape);
  g.w.SetInputs({in});
  g.w.SetOutputs({out});
  auto src = g.Read();
  ASSERT_TRUE(src);

  zve::ModelWriter w;
  GraphRebuilder rb(*src, w, true);
  const int one = rb.NewTensor("input", kTfLiteFloat32, {1, 4, 4, 3});
  rb.Bind(src->inputs()[0], one);
  const int y = rb.Emit(src->outputs()[0]);
  EXPECT_EQ(rb.shape(y), (std::vector<int>{1, 6}));
  EXPECT_EQ(rb.fused_prelu_count(), 1);
  w.SetInputs({one});
  w.SetOutputs({y});
  const std::vector<uint8_t> bytes = w.Finish();

  std::string error;
  auto made_model = zve::ReadModelBuffer(bytes.data(), bytes.size(), &error);
  ASSERT_TRUE(made_model) << error;
  bool saw_reshape = false;
  for (const auto& o : made_model->operators()) {
    if (o.builtin_code != op::kOpReshape) continue;
    saw_reshape = true;
    EXPECT_EQ(o.options.new_shape, (std::vector<int>{1, 6}));
    const auto& shape_tensor = made_model->tensors()[static_cast<size_t>(o.inputs.at(1))];
    ASSERT_EQ(shape_tensor.bytes, 8u);
    int32_t v[2];
    std::memcpy(v, shape_tensor.data, 8);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 6);
  }
  EXPECT_TRUE(saw_reshape);

  // Batch slot 0 of the source graph equals the batch-1 graph bit for bit.
  Net made = LoadNet(bytes, "made");
  Net ref = LoadNet(MakeReference(*src, -1), "reference");
  const std::vector<float> batch = Random(2 * 48, 11, -2.0f, 2.0f);
  std::memcpy(ref.interpreter->input_tensor(0)->data.raw, batch.data(), batch.size() * 4);
  std::memcpy(made.interpreter->input_tensor(0)->data.raw, batch.data(), 48 * 4);
  Invoke(made, "made");
  Invoke(ref, "reference");
  const float* a = reinterpret_cast<const float*>(made.interpreter->output_tensor(0)->data.raw);
  const float* b = reinterpret_cast<const float*>(ref.interpreter->output_tensor(0)->data.raw);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], b[i]) << i;
}

TEST(GraphRebuilder, RejectsGraphsOfAnotherForm) {
  // A graph whose first output is no spelled-out softmax.
  {
    Graph g;
    const int in = g.Tensor("input", {1, 10, 8, 3});
    const int c = g.Conv(in, 2, 3, 3, "conv", {1, 8, 6, 2});
    const int s = g.Op(op::kOpSoftmax, {c}, "softmax", {1, 8, 6, 2});
    g.w.SetInputs({in});
    g.w.SetOutputs({s, c});
    auto src = g.Read();
    ASSERT_TRUE(src);
    EXPECT_THROW(MakeProposalNet(*src, 10, 8, true), RebuildError);
  }
  // An operator the rebuilder does not know, named in the message.
  {
    Graph g;
    const int a = g.Tensor("a", {1, 2});
    const int b = g.Tensor("b", {1, 2});
    op::OpOptions o;
    o.axis = 1;
    const int c = g.Op(op::kOpConcatenation, {a, b}, "cat", {1, 4}, o);
    g.w.SetInputs({a, b});
    g.w.SetOutputs({c});
    auto src = g.Read();
    ASSERT_TRUE(src);
    zve::ModelWriter w;
    GraphRebuilder rb(*src, w, true);
    rb.Bind(0, rb.NewTensor("a", kTfLiteFloat32, {1, 2}));
    rb.Bind(1, rb.NewTensor("b", kTfLiteFloat32, {1, 2}));
    try {
      rb.Emit(c);
      ADD_FAILURE() << "no error";
    } catch (const RebuildError& e) {
      EXPECT_NE(std::string(e.what()).find("CONCATENATION"), std::string::npos) << e.what();
    }
  }
  // A frame smaller than the first convolution's window.
  {
    auto src = MiniProposalGraph();
    ASSERT_TRUE(src);
    EXPECT_THROW(MakeProposalNet(*src, 2, 9, true), RebuildError);
  }
}

TEST(Projection, RowsAreOrthonormalOverTheEmbeddingAndZeroOnThePadding) {
  const std::vector<float> w = ProjectionWeights();
  ASSERT_EQ(w.size(), static_cast<size_t>(kProjectionRows) * kProjectionCols);
  EXPECT_EQ(w, ProjectionWeights());  // the seed fixes it
  double worst = 0.0;
  for (int i = 0; i < kProjectionRows; ++i) {
    for (int k = kProjectionUsedCols; k < kProjectionCols; ++k)
      ASSERT_EQ(w[static_cast<size_t>(i) * kProjectionCols + k], 0.0f);
    for (int j = 0; j <= i; ++j) {
      double dot = 0.0;
      for (int k = 0; k < kProjectionCols; ++k)
        dot += static_cast<double>(w[static_cast<size_t>(i) * kProjectionCols + k]) *
               w[static_cast<size_t>(j) * kProjectionCols + k];
      worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(worst, 1e-5);
  const std::vector<float> b = ProjectionBias();
  ASSERT_EQ(b.size(), 128u);
  for (float v : b) EXPECT_EQ(v, 0.0f);
}

TEST(Projection, FilesAreRawLittleEndianFloats) {
  const std::string path = ::testing::TempDir() + "/floats.bin";
  std::string error;
  ASSERT_TRUE(WriteFloats(path, {1.0f, -2.5f}, &error)) << error;
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0}));
  std::remove(path.c_str());
  EXPECT_FALSE(WriteFloats("/nonexistent-dir/x.bin", {1.0f}, &error));
  EXPECT_NE(error.find("/nonexistent-dir/x.bin"), std::string::npos);
}

TEST(Packing, PlanarIsColumnByColumnAndValuesFollowTheByteFormula) {
  cv::Mat rgb(2, 3, CV_8UC3);  // 3 columns, 2 rows
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) rgb.at<cv::Vec3b>(y, x)[c] = static_cast<unsigned char>(y * 100 + x * 10 + c);
  const std::vector<float> planar = PackPlanar(rgb);
  const std::vector<float> nhwc = PackTransposed(rgb);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) {
        const float v = PixelValue(static_cast<unsigned char>(y * 100 + x * 10 + c));
        EXPECT_EQ(planar[static_cast<size_t>(c) * 6 + x * 2 + y], v);
        EXPECT_EQ(nhwc[(static_cast<size_t>(x) * 2 + y) * 3 + c], v);
      }
  EXPECT_EQ(PixelValue(0), -0.99609375f);
  EXPECT_EQ(PixelValue(255), 0.99609375f);
  EXPECT_EQ(PixelValue(128), 0.00390625f);
}

}  // namespace
