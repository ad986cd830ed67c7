// Reading models: writer round trips, genuine converter files, and the
// decoded contents the tools rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "model_data.h"
#include "tensorflow/lite/model.h"
#include "zve/model_reader.h"
#include "zve/model_writer.h"

namespace {

using namespace tflite::rt;
using zve_test::CollectingReporter;

void ExpectSameOptions(const OpOptions& a, const OpOptions& b, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(a.padding, b.padding);
  EXPECT_EQ(a.stride_w, b.stride_w);
  EXPECT_EQ(a.stride_h, b.stride_h);
  EXPECT_EQ(a.dilation_w_factor, b.dilation_w_factor);
  EXPECT_EQ(a.dilation_h_factor, b.dilation_h_factor);
  EXPECT_EQ(a.filter_width, b.filter_width);
  EXPECT_EQ(a.filter_height, b.filter_height);
  EXPECT_EQ(a.depth_multiplier, b.depth_multiplier);
  EXPECT_EQ(a.activation, b.activation);
  EXPECT_EQ(a.keep_num_dims, b.keep_num_dims);
  EXPECT_EQ(a.beta, b.beta);
  EXPECT_EQ(a.keep_dims, b.keep_dims);
  EXPECT_EQ(a.axis, b.axis);
  EXPECT_EQ(a.has_new_shape, b.has_new_shape);
  EXPECT_EQ(a.new_shape, b.new_shape);
  EXPECT_EQ(a.in_data_type, b.in_data_type);
  EXPECT_EQ(a.out_data_type, b.out_data_type);
}

// Every operator of the runtime with options that differ from the
// defaults in each field its options table carries.
std::vector<std::pair<int, OpOptions>> OperatorsWithOptions() {
  std::vector<std::pair<int, OpOptions>> list;
  auto add = [&](int code, OpOptions o) { list.emplace_back(code, o); };
  OpOptions o;
  o.padding = Padding::kValid;
  o.stride_w = 2;
  o.stride_h = 3;
  o.dilation_w_factor = 2;
  o.activation = Activation::kRelu6;
  add(kOpConv2D, o);
  o = OpOptions();
  o.stride_w = 1;
  o.stride_h = 2;
  o.depth_multiplier = 2;
  o.dilation_h_factor = 3;
  o.activation = Activation::kRelu;
  add(kOpDepthwiseConv2D, o);
  o = OpOptions();
  o.padding = Padding::kValid;
  o.stride_w = 2;
  o.stride_h = 2;
  o.filter_width = 3;
  o.filter_height = 2;
  o.activation = Activation::kReluN1To1;
  add(kOpAveragePool2D, o);
  o = OpOptions();
  o.stride_w = 1;
  o.stride_h = 1;
  o.filter_width = 2;
  o.filter_height = 2;
  o.activation = Activation::kTanh;
  add(kOpMaxPool2D, o);
  o = OpOptions();
  o.activation = Activation::kRelu;
  o.keep_num_dims = true;
  add(kOpFullyConnected, o);
  o = OpOptions();
  o.beta = 0.5f;
  add(kOpSoftmax, o);
  o = OpOptions();
  o.axis = 3;
  o.activation = Activation::kRelu;
  add(kOpConcatenation, o);
  const std::pair<int, Activation> arithmetic[] = {{kOpAdd, Activation::kRelu6},
                                                   {kOpSub, Activation::kRelu},
                                                   {kOpMul, Activation::kTanh},
                                                   {kOpDiv, Activation::kSignBit}};
  for (const auto& a : arithmetic) {
    o = OpOptions();
    o.activation = a.second;
    add(a.first, o);
  }
  o = OpOptions();
  o.has_new_shape = true;
  o.new_shape = {2, -1};
  add(kOpReshape, o);
  o = OpOptions();
  o.keep_dims = true;
  add(kOpMean, o);
  add(kOpReduceMax, o);
  add(kOpSum, OpOptions());
  o = OpOptions();
  o.in_data_type = kTfLiteInt32;
  o.out_data_type = kTfLiteFloat32;
  add(kOpCast, o);
  for (int code : {kOpPad, kOpTranspose, kOpExp, kOpMaximum, kOpMinimum, kOpNeg, kOpAbs, kOpRelu, kOpRelu6, kOpLogistic,
                   kOpTanh, kOpPrelu})
    add(code, OpOptions());
  return list;
}

TEST(CApi, TypesArraysAndDefaultReporter) {
  // Numeric codes are TensorFlow Lite's; sizes and names follow.
  struct T {
    TfLiteType type;
    int code;
    size_t size;
    const char* name;
  };
  const T types[] = {
      {kTfLiteFloat32, 1, 4, "FLOAT32"}, {kTfLiteInt32, 2, 4, "INT32"},      {kTfLiteUInt8, 3, 1, "UINT8"},
      {kTfLiteInt64, 4, 8, "INT64"},     {kTfLiteBool, 6, 1, "BOOL"},        {kTfLiteInt16, 7, 2, "INT16"},
      {kTfLiteInt8, 9, 1, "INT8"},       {kTfLiteFloat16, 10, 2, "FLOAT16"}, {kTfLiteString, 5, 0, "STRING"}};
  for (const T& t : types) {
    EXPECT_EQ(static_cast<int>(t.type), t.code);
    EXPECT_EQ(TfLiteTypeGetSize(t.type), t.size) << t.name;
    EXPECT_STREQ(TfLiteTypeGetName(t.type), t.name);
    // .tflite TensorType codes differ (FLOAT32 is 0 there) and map back.
    EXPECT_EQ(TensorTypeToTfLite(TfLiteToTensorType(t.type)), t.type) << t.name;
  }
  EXPECT_EQ(TensorTypeToTfLite(0), kTfLiteFloat32);
  EXPECT_EQ(TensorTypeToTfLite(1), kTfLiteFloat16);
  EXPECT_EQ(TensorTypeToTfLite(17), kTfLiteNoType);

  TfLiteIntArray* a = TfLiteIntArrayCreate(3);
  ASSERT_NE(a, nullptr);
  a->data[0] = 1;
  a->data[1] = 5;
  a->data[2] = 7;
  TfLiteIntArray* b = TfLiteIntArrayCopy(a);
  EXPECT_TRUE(TfLiteIntArrayEqual(a, b));
  b->data[2] = 8;
  EXPECT_FALSE(TfLiteIntArrayEqual(a, b));
  TfLiteIntArray* empty = TfLiteIntArrayCreate(0);
  EXPECT_FALSE(TfLiteIntArrayEqual(a, empty));
  EXPECT_EQ(TfLiteIntArrayCreate(-1), nullptr);
  TfLiteIntArrayFree(a);
  TfLiteIntArrayFree(b);
  TfLiteIntArrayFree(empty);

  ::testing::internal::CaptureStderr();
  TF_LITE_REPORT_ERROR(tflite::DefaultErrorReporter(), "node %d: %s", 4, "bad");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "node 4: bad\n");
}

TEST(ModelReader, WriterRoundTripKeepsTensorsOperatorsAndOptions) {
  zve::ModelWriter w;
  struct T {
    const char* name;
    TfLiteType type;
    std::vector<int> shape;
  };
  const std::vector<T> specs = {{"f32", kTfLiteFloat32, {2, 3}}, {"i32", kTfLiteInt32, {4}},
                                {"u8", kTfLiteUInt8, {3, 1, 1}}, {"i64", kTfLiteInt64, {2}},
                                {"b", kTfLiteBool, {5}},         {"i16", kTfLiteInt16, {1, 2}},
                                {"i8", kTfLiteInt8, {7}},        {"f16", kTfLiteFloat16, {3}},
                                {"scalar", kTfLiteFloat32, {}},  {"empty", kTfLiteFloat32, {0, 3}}};
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < specs.size(); ++i) {
    size_t n = TfLiteTypeGetSize(specs[i].type);
    for (int d : specs[i].shape) n *= static_cast<size_t>(d);
    std::vector<uint8_t> bytes(n);
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(k * 7 + i);
    contents.push_back(bytes);
    // Odd tensors constant, even ones computed.
    if (i % 2 == 1) w.AddTensor(specs[i].name, specs[i].type, specs[i].shape, bytes.data(), bytes.size());
    else w.AddTensor(specs[i].name, specs[i].type, specs[i].shape);
  }
  const auto ops = OperatorsWithOptions();
  for (size_t k = 0; k < ops.size(); ++k)
    w.AddOperator(ops[k].first, {0, -1, 1}, {2}, ops[k].second, 1 + static_cast<int>(k % 3));
  w.SetInputs({0, 4});
  w.SetOutputs({2});
  w.SetDescription("round trip");

  const std::vector<uint8_t> file = w.Finish();
  std::string error;
  auto model = zve::ReadModelBuffer(file.data(), file.size(), &error);
  ASSERT_NE(model, nullptr) << error;
  EXPECT_EQ(model->version(), 3u);
  EXPECT_EQ(model->description(), "round trip");
  EXPECT_EQ(model->num_subgraphs(), 1u);
  EXPECT_EQ(model->inputs(), (std::vector<int>{0, 4}));
  EXPECT_EQ(model->outputs(), (std::vector<int>{2}));
  ASSERT_EQ(model->tensors().size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const TensorData& t = model->tensors()[i];
    SCOPED_TRACE(specs[i].name);
    EXPECT_EQ(t.name, specs[i].name);
    EXPECT_EQ(t.type, specs[i].type);
    EXPECT_EQ(t.shape, specs[i].shape);
    if (i % 2 == 1 && !contents[i].empty()) {
      ASSERT_NE(t.data, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 16, 0u);
      ASSERT_EQ(t.bytes, contents[i].size());
      EXPECT_EQ(std::memcmp(t.data, contents[i].data(), t.bytes), 0);
    } else {
      EXPECT_EQ(t.data, nullptr);
    }
  }
  ASSERT_EQ(model->operators().size(), ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    const OperatorData& op = model->operators()[k];
    const std::string name = BuiltinOperatorName(ops[k].first);
    EXPECT_EQ(op.builtin_code, ops[k].first) << name;
    EXPECT_EQ(op.version, 1 + static_cast<int>(k % 3)) << name;
    EXPECT_EQ(op.inputs, (std::vector<int>{0, -1, 1})) << name;
    EXPECT_EQ(op.outputs, (std::vector<int>{2})) << name;
    EXPECT_EQ(op.options_type, OptionsTypeForOperator(ops[k].first)) << name;
    ExpectSameOptions(op.options, ops[k].second, name);
  }
}

TEST(ModelReader, LargeOperatorCodesUseTheNewCodeField) {
  // Codes above 127 only fit builtin_code; the reader takes the larger one.
  zve::ModelWriter w;
  const int a = w.AddTensor("a", kTfLiteFloat32, {1});
  const int b = w.AddTensor("b", kTfLiteFloat32, {1});
  w.AddOperator(150, {a}, {b});
  w.AddOperator(kOpAbs, {a}, {b});
  const auto file = w.Finish();
  auto model = zve::ReadModelBuffer(file.data(), file.size());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->operators()[0].builtin_code, 150);
  EXPECT_EQ(model->operators()[1].builtin_code, kOpAbs);
}

TEST(ModelReader, WriteFileAndBuildFromFile) {
  const std::string path = ::testing::TempDir() + "/zve_small_model.tflite";
  std::string error;
  ASSERT_TRUE(zve_test::SmallModel().WriteFile(path, &error)) << error;
  CollectingReporter reporter;
  auto model = tflite::FlatBufferModel::BuildFromFile(path.c_str(), &reporter);
  ASSERT_NE(model, nullptr) << reporter.all();
  EXPECT_TRUE(model->initialized());
  EXPECT_EQ(model->data()->tensors().size(), 7u);
  EXPECT_EQ(model->data()->operators().size(), 3u);
  EXPECT_TRUE(reporter.messages.empty());
  EXPECT_FALSE(zve::ModelWriter().WriteFile("/nonexistent-dir/x.tflite", &error));
  EXPECT_NE(error.find("/nonexistent-dir/x.tflite"), std::string::npos);
}

// What the genuine converter files hold (see /work/notes/expo_ops.txt).
struct GenuineModel {
  const char* file;
  size_t tensors;
  std::vector<int> input_shape;
  size_t outputs;
  std::map<int, int> op_counts;  // builtin code -> number of nodes
};

std::vector<GenuineModel> GenuineModels() {
  return {
      {"pnet.tflite",
       45,
       {1, 1280, 960, 3},
       2,
       {{kOpAdd, 3},
        {kOpConv2D, 5},
        {kOpMaxPool2D, 1},
        {kOpMul, 3},
        {kOpRelu, 6},
        {kOpSub, 1},
        {kOpDiv, 1},
        {kOpExp, 1},
        {kOpNeg, 6},
        {kOpSum, 1},
        {kOpReduceMax, 1}}},
      {"rnet.tflite",
       56,
       {1, 24, 24, 3},
       2,
       {{kOpAdd, 4},
        {kOpConv2D, 3},
        {kOpFullyConnected, 3},
        {kOpMaxPool2D, 2},
        {kOpMul, 4},
        {kOpRelu, 8},
        {kOpSub, 1},
        {kOpDiv, 1},
        {kOpExp, 1},
        {kOpNeg, 8},
        {kOpSum, 1},
        {kOpReduceMax, 1}}},
      {"onet.tflite",
       70,
       {1, 48, 48, 3},
       3,
       {{kOpAdd, 5},
        {kOpConv2D, 4},
        {kOpFullyConnected, 4},
        {kOpMaxPool2D, 3},
        {kOpMul, 5},
        {kOpRelu, 10},
        {kOpSub, 1},
        {kOpDiv, 1},
        {kOpExp, 1},
        {kOpNeg, 10},
        {kOpSum, 1},
        {kOpReduceMax, 1}}},
      {"MobileFaceNet.tflite",
       369,
       {2, 112, 112, 3},
       1,
       {{kOpAdd, 45},
        {kOpConv2D, 35},
        {kOpDepthwiseConv2D, 17},
        {kOpMul, 33},
        {kOpRelu, 33},
        {kOpReshape, 1},
        {kOpSub, 33},
        {kOpAbs, 33}}},
  };
}

TEST(ModelReader, GenuineConverterFiles) {
  const std::string dir = zve_test::AssetsDir();
  if (dir.empty()) GTEST_SKIP() << "ZVE_ASSETS_DIR is not set";
  for (const GenuineModel& g : GenuineModels()) {
    SCOPED_TRACE(g.file);
    std::string error;
    auto model = zve::ReadModelFile(dir + "/" + g.file, &error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_EQ(model->version(), 3u);
    EXPECT_EQ(model->num_subgraphs(), 1u);
    EXPECT_EQ(model->tensors().size(), g.tensors);
    ASSERT_EQ(model->inputs().size(), 1u);
    EXPECT_EQ(model->tensors()[static_cast<size_t>(model->inputs()[0])].shape, g.input_shape);
    EXPECT_EQ(model->outputs().size(), g.outputs);
    std::map<int, int> counts;
    for (const OperatorData& op : model->operators()) {
      ++counts[op.builtin_code];
      EXPECT_EQ(op.version, 1);
      // Weights and biases of convolutions and dense layers are constants.
      if (op.builtin_code == kOpConv2D || op.builtin_code == kOpDepthwiseConv2D ||
          op.builtin_code == kOpFullyConnected) {
        ASSERT_EQ(op.inputs.size(), 3u);
        const TensorData& weights = model->tensors()[static_cast<size_t>(op.inputs[1])];
        EXPECT_NE(weights.data, nullptr) << weights.name;
        EXPECT_EQ(weights.shape.size(), op.builtin_code == kOpFullyConnected ? 2u : 4u);
      }
    }
    EXPECT_EQ(counts, g.op_counts);
    for (const TensorData& t : model->tensors()) {
      // Float32 activations and weights; int32 only for constant axes and shapes.
      EXPECT_TRUE(t.type == kTfLiteFloat32 || (t.type == kTfLiteInt32 && t.data != nullptr)) << t.name;
      if (t.data != nullptr) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 16, 0u) << t.name;
      }
    }
  }
}

TEST(ModelReader, GenuinePnetOptions) {
  const std::string dir = zve_test::AssetsDir();
  if (dir.empty()) GTEST_SKIP() << "ZVE_ASSETS_DIR is not set";
  auto model = zve::ReadModelFile(dir + "/pnet.tflite");
  ASSERT_NE(model, nullptr);
  const auto& ops = model->operators();
  ASSERT_EQ(ops.size(), 29u);
  // Node 0: conv1, 3x3 VALID stride 1 into [1,1278,958,10].
  EXPECT_EQ(ops[0].builtin_code, kOpConv2D);
  EXPECT_EQ(ops[0].options.padding, Padding::kValid);
  EXPECT_EQ(ops[0].options.stride_w, 1);
  EXPECT_EQ(ops[0].options.stride_h, 1);
  EXPECT_EQ(ops[0].options.activation, Activation::kNone);
  EXPECT_EQ(model->tensors()[static_cast<size_t>(ops[0].inputs[1])].shape, (std::vector<int>{10, 3, 3, 3}));
  EXPECT_EQ(model->tensors()[static_cast<size_t>(ops[0].outputs[0])].name, "pnet/conv1/BiasAdd");
  // Node 7: pool1, 2x2 stride 2 SAME.
  EXPECT_EQ(ops[7].builtin_code, kOpMaxPool2D);
  EXPECT_EQ(ops[7].options.padding, Padding::kSame);
  EXPECT_EQ(ops[7].options.filter_width, 2);
  EXPECT_EQ(ops[7].options.filter_height, 2);
  EXPECT_EQ(ops[7].options.stride_w, 2);
  // The softmax is spelled out: REDUCE_MAX / SUB / EXP / SUM / DIV, with
  // keep_dims on the reductions.
  EXPECT_EQ(ops[24].builtin_code, kOpReduceMax);
  EXPECT_TRUE(ops[24].options.keep_dims);
  EXPECT_EQ(ops[27].builtin_code, kOpSum);
  EXPECT_TRUE(ops[27].options.keep_dims);
  const TensorData& axis = model->tensors()[static_cast<size_t>(ops[27].inputs[1])];
  ASSERT_EQ(axis.bytes, 4u);
  int32_t value;
  std::memcpy(&value, axis.data, 4);
  EXPECT_EQ(value, 3);
}

TEST(ModelReader, GenuineFilesSurviveWriterRoundTrip) {
  const std::string dir = zve_test::AssetsDir();
  if (dir.empty()) GTEST_SKIP() << "ZVE_ASSETS_DIR is not set";
  for (const GenuineModel& g : GenuineModels()) {
    SCOPED_TRACE(g.file);
    auto original = zve::ReadModelFile(dir + "/" + g.file);
    ASSERT_NE(original, nullptr);
    const std::vector<uint8_t> file = zve::ModelWriter::FromModel(*original).Finish();
    std::string error;
    auto copy = zve::ReadModelBuffer(file.data(), file.size(), &error);
    ASSERT_NE(copy, nullptr) << error;
    EXPECT_EQ(copy->inputs(), original->inputs());
    EXPECT_EQ(copy->outputs(), original->outputs());
    ASSERT_EQ(copy->tensors().size(), original->tensors().size());
    for (size_t i = 0; i < copy->tensors().size(); ++i) {
      const TensorData& a = original->tensors()[i];
      const TensorData& b = copy->tensors()[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.shape, b.shape);
      ASSERT_EQ(a.bytes, b.bytes) << a.name;
      ASSERT_EQ(a.data == nullptr, b.data == nullptr) << a.name;
      if (a.bytes > 0) {
        EXPECT_EQ(std::memcmp(a.data, b.data, a.bytes), 0) << a.name;
      }
    }
    ASSERT_EQ(copy->operators().size(), original->operators().size());
    for (size_t k = 0; k < copy->operators().size(); ++k) {
      const OperatorData& a = original->operators()[k];
      const OperatorData& b = copy->operators()[k];
      EXPECT_EQ(a.builtin_code, b.builtin_code);
      EXPECT_EQ(a.inputs, b.inputs);
      EXPECT_EQ(a.outputs, b.outputs);
      ExpectSameOptions(a.options, b.options, "node " + std::to_string(k));
    }
  }
}

}  // namespace
