// Broken model files: each must give null (or, for a file that still
// verifies, an error status or a clean run), a message that says what is
// wrong, and no access outside the buffers (run under ASan/UBSan too).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "model_data.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "tflite_subset_generated.h"
#include "zve/model_writer.h"

namespace {

using namespace tflite::rt;
using zve_test::CollectingReporter;
namespace fb = tflite::fb;

// Parses `file`; returns the reporter's text, empty when the model loaded.
std::string LoadError(const std::vector<uint8_t>& file) {
  CollectingReporter reporter;
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(), &reporter);
  if (model != nullptr) return std::string();
  EXPECT_FALSE(reporter.messages.empty()) << "null model without a message";
  return reporter.all();
}

// Loads, builds, allocates and runs whatever verifies; must not crash.
// Returns true when some stage rejected the file.
bool Rejected(const std::vector<uint8_t>& file) {
  CollectingReporter reporter;
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(), &reporter);
  if (model == nullptr) return true;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk) {
    EXPECT_EQ(interpreter, nullptr);
    return true;
  }
  if (interpreter->AllocateTensors() != kTfLiteOk) return true;
  for (int i : interpreter->inputs()) {
    TfLiteTensor* t = interpreter->tensor(i);
    if (t->data.raw != nullptr) std::memset(t->data.raw, 0, t->bytes);
  }
  return interpreter->Invoke() != kTfLiteOk;
}

TEST(BadFiles, MissingEmptyAndForeignFiles) {
  CollectingReporter reporter;
  const std::string missing = ::testing::TempDir() + "/no_such_model.tflite";
  EXPECT_EQ(tflite::FlatBufferModel::BuildFromFile(missing.c_str(), &reporter), nullptr);
  ASSERT_EQ(reporter.messages.size(), 1u);
  EXPECT_NE(reporter.messages[0].find(missing), std::string::npos) << reporter.messages[0];
  EXPECT_NE(reporter.messages[0].find("cannot open"), std::string::npos) << reporter.messages[0];

  reporter.messages.clear();
  EXPECT_EQ(tflite::FlatBufferModel::BuildFromFile(::testing::TempDir().c_str(), &reporter), nullptr);
  EXPECT_NE(reporter.all().find("not a regular file"), std::string::npos) << reporter.all();

  const std::string empty = ::testing::TempDir() + "/empty_model.tflite";
  std::fclose(std::fopen(empty.c_str(), "wb"));
  reporter.messages.clear();
  EXPECT_EQ(tflite::FlatBufferModel::BuildFromFile(empty.c_str(), &reporter), nullptr);
  EXPECT_NE(reporter.all().find(empty), std::string::npos);
  EXPECT_NE(reporter.all().find("truncated or empty"), std::string::npos) << reporter.all();

  // A flat buffer with another identifier.
  std::vector<uint8_t> file = zve_test::SmallModel().Finish();
  std::memcpy(file.data() + 4, "ABCD", 4);
  EXPECT_NE(LoadError(file).find("identifier"), std::string::npos);
}

TEST(BadFiles, TruncatedAtEveryLength) {
  const std::vector<uint8_t> file = zve_test::SmallModel().Finish();
  ASSERT_TRUE(LoadError(file).empty());
  for (size_t n = 0; n < file.size(); ++n) {
    // A fresh, exactly sized copy so that ASan sees every read past the end.
    std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(LoadError(cut).empty()) << "length " << n << " of " << file.size();
  }
}

TEST(BadFiles, RandomByteFlipsAtFixedSeeds) {
  const std::vector<uint8_t> file = zve_test::SmallModel().Finish();
  int rejected = 0;
  const int kSeeds = 300;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::vector<uint8_t> bad = file;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    if (Rejected(bad)) ++rejected;
  }
  // Flips inside weight data leave a valid model; flips in the structure
  // must be caught. Both happen among these seeds.
  EXPECT_GT(rejected, 0);
  EXPECT_LT(rejected, kSeeds);
}

// Writer-made files with one defect each; the message must name it.
struct WriterCase {
  const char* what;
  void (*build)(zve::ModelWriter&);
  const char* message;
};

void TwoTensors(zve::ModelWriter& w) {
  w.AddTensor("a", kTfLiteFloat32, {1, 2});
  w.AddTensor("b", kTfLiteFloat32, {1, 2});
}

TEST(BadFiles, DefectsFoundByTheReader) {
  // clang-format off
  const WriterCase cases[] = {
      {"operator input out of range",
       [](zve::ModelWriter& w) { TwoTensors(w); w.AddOperator(kOpRelu, {2}, {1}); },
       "operator 0 (RELU) input refers to tensor 2 of 2"},
      {"operator input below -1",
       [](zve::ModelWriter& w) { TwoTensors(w); w.AddOperator(kOpRelu, {-2}, {1}); },
       "refers to tensor -2"},
      {"omitted operator output",
       [](zve::ModelWriter& w) { TwoTensors(w); w.AddOperator(kOpRelu, {0}, {-1}); },
       "operator 0 (RELU) output refers to tensor -1"},
      {"graph input out of range",
       [](zve::ModelWriter& w) { TwoTensors(w); w.SetInputs({5}); },
       "graph input list refers to tensor 5"},
      {"graph output out of range",
       [](zve::ModelWriter& w) { TwoTensors(w); w.SetOutputs({-1}); },
       "graph output list refers to tensor -1"},
      {"constant of the wrong size",
       [](zve::ModelWriter& w) {
         const float v[3] = {1, 2, 3};
         w.AddTensor("c", kTfLiteFloat32, {2, 2}, v, sizeof(v));
       },
       "tensor 0 'c': buffer 1 holds 12 bytes, shape [2,2] of FLOAT32 needs 16"},
      {"negative extent",
       [](zve::ModelWriter& w) { w.AddTensor("n", kTfLiteFloat32, {1, -3}); },
       "tensor 0 'n' has a negative extent -3"},
      {"too many dimensions",
       [](zve::ModelWriter& w) { w.AddTensor("r", kTfLiteFloat32, {1, 1, 1, 1, 1, 1, 1, 1, 1}); },
       "has rank 9"},
      {"overflowing shape",
       [](zve::ModelWriter& w) { w.AddTensor("big", kTfLiteFloat32, {1 << 20, 1 << 20, 1 << 20}); },
       "tensor 0 'big' is too large"},
      {"string tensor",
       [](zve::ModelWriter& w) { w.AddTensor("s", kTfLiteString, {2}); },
       "tensor 0 's' has unsupported type 5"},
      {"convolution with pool options",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.stride_w = o.stride_h = 1;
         o.filter_width = o.filter_height = 1;
         w.AddOperatorWithOptionsOf(kOpConv2D, kOpMaxPool2D, {0}, {1}, o);
       },
       "operator 0 (CONV_2D): options table of the wrong type (options type 5, expected 1)"},
      {"add with convolution options",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.stride_w = o.stride_h = 1;
         w.AddOperatorWithOptionsOf(kOpAdd, kOpConv2D, {0, 0}, {1}, o);
       },
       "operator 0 (ADD): options table of the wrong type"},
      {"relu with options",
       [](zve::ModelWriter& w) { TwoTensors(w); w.AddOperatorWithOptionsOf(kOpRelu, kOpAdd, {0}, {1}); },
       "operator 0 (RELU): options table of the wrong type (options type 11, expected 0)"},
      {"convolution without options",
       [](zve::ModelWriter& w) { TwoTensors(w); w.AddOperatorWithOptionsOf(kOpConv2D, -1, {0}, {1}); },
       "operator 0 (CONV_2D): options table missing"},
      {"stride 0",
       [](zve::ModelWriter& w) { TwoTensors(w); w.AddOperator(kOpDepthwiseConv2D, {0}, {1}, OpOptions()); },
       "operator 0 (DEPTHWISE_CONV_2D): stride below 1"},
      {"pool filter 0",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.stride_w = o.stride_h = 1;
         w.AddOperator(kOpAveragePool2D, {0}, {1}, o);
       },
       "pool filter size below 1"},
      {"padding out of range",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.stride_w = o.stride_h = 1;
         o.padding = static_cast<Padding>(7);
         w.AddOperator(kOpConv2D, {0}, {1}, o);
       },
       "invalid padding"},
      {"activation out of range",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.activation = static_cast<Activation>(9);
         w.AddOperator(kOpMul, {0, 0}, {1}, o);
       },
       "operator 0 (MUL): invalid fused activation"},
      {"dilation 0",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.stride_w = o.stride_h = 1;
         o.dilation_h_factor = 0;
         w.AddOperator(kOpConv2D, {0}, {1}, o);
       },
       "operator 0 (CONV_2D): dilation below 1"},
      {"reshape to rank 9",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.has_new_shape = true;
         o.new_shape = {1, 1, 1, 1, 1, 1, 1, 1, 2};
         w.AddOperator(kOpReshape, {0}, {1}, o);
       },
       "operator 0 (RESHAPE): new_shape has too many dimensions"},
      {"cast to no type",
       [](zve::ModelWriter& w) {
         TwoTensors(w);
         OpOptions o;
         o.in_data_type = kTfLiteFloat32;
         w.AddOperator(kOpCast, {0}, {1}, o);
       },
       "operator 0 (CAST): unsupported cast type"},
  };
  // clang-format on
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.what);
    zve::ModelWriter w;
    c.build(w);
    const std::string error = LoadError(w.Finish());
    EXPECT_NE(error.find("model buffer: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Each options table with a fused activation checks it, whatever else it
// carries.
TEST(BadFiles, ActivationOutOfRangeInEveryTableThatHasOne) {
  const std::pair<int, const char*> operators[] = {{kOpConv2D, "CONV_2D"},
                                                   {kOpDepthwiseConv2D, "DEPTHWISE_CONV_2D"},
                                                   {kOpMaxPool2D, "MAX_POOL_2D"},
                                                   {kOpAveragePool2D, "AVERAGE_POOL_2D"},
                                                   {kOpFullyConnected, "FULLY_CONNECTED"},
                                                   {kOpAdd, "ADD"},
                                                   {kOpSub, "SUB"},
                                                   {kOpMul, "MUL"},
                                                   {kOpDiv, "DIV"},
                                                   {kOpConcatenation, "CONCATENATION"}};
  for (const auto& [code, name] : operators) {
    SCOPED_TRACE(name);
    OpOptions o;
    o.stride_w = o.stride_h = 1;
    o.filter_width = o.filter_height = 1;
    zve::ModelWriter valid;
    TwoTensors(valid);
    valid.AddOperator(code, {0, 0}, {1}, o);
    EXPECT_EQ(LoadError(valid.Finish()), "");
    o.activation = static_cast<Activation>(6);
    zve::ModelWriter w;
    TwoTensors(w);
    w.AddOperator(code, {0, 0}, {1}, o);
    const std::string error = LoadError(w.Finish());
    EXPECT_NE(error.find("operator 0 (" + std::string(name) + "): invalid fused activation"), std::string::npos)
        << error;
  }
}

// Files the writer cannot make: built directly with the schema.
struct RawParts {
  uint32_t tensor_buffer = 0;
  uint32_t opcode_index = 0;
  bool sparse = false;
  bool with_subgraph = true;
  uint64_t buffer_offset = 0;
  uint64_t buffer_size = 0;
  int8_t deprecated_code = kOpRelu;
  int32_t builtin_code = 0;
  bool resize_options = false;  // a ResizeBilinearOptions table (type 15)
};

std::vector<uint8_t> RawModel(const RawParts& p) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<fb::Buffer>> buffers{fb::CreateBuffer(b)};
  buffers.push_back(fb::CreateBuffer(b, 0, p.buffer_offset, p.buffer_size));
  std::vector<int> shape{2};
  std::vector<flatbuffers::Offset<fb::Tensor>> tensors;
  for (int i = 0; i < 2; ++i) {
    auto s = b.CreateVector(shape);
    auto sparsity = p.sparse && i == 0 ? fb::CreateSparsityParameters(b) : 0;
    tensors.push_back(fb::CreateTensor(b, s, fb::TensorType_FLOAT32, i == 0 ? p.tensor_buffer : 0,
                                       b.CreateString(i == 0 ? "x" : "y"), 0, false, sparsity));
  }
  std::vector<int> in{0}, out{1};
  auto options = p.resize_options ? fb::CreateUnusedOptions15(b).Union() : flatbuffers::Offset<void>();
  std::vector<flatbuffers::Offset<fb::Operator>> ops{
      fb::CreateOperator(b, p.opcode_index, b.CreateVector(in), b.CreateVector(out),
                         p.resize_options ? fb::BuiltinOptions_UnusedOptions15 : fb::BuiltinOptions_NONE, options)};
  std::vector<flatbuffers::Offset<fb::OperatorCode>> codes{
      fb::CreateOperatorCode(b, p.deprecated_code, 0, 1, p.builtin_code)};
  std::vector<flatbuffers::Offset<fb::SubGraph>> graphs;
  if (p.with_subgraph)
    graphs.push_back(
        fb::CreateSubGraph(b, b.CreateVector(tensors), b.CreateVector(in), b.CreateVector(out), b.CreateVector(ops)));
  fb::FinishModelBuffer(
      b, fb::CreateModel(b, 3, b.CreateVector(codes), b.CreateVector(graphs), 0, b.CreateVector(buffers)));
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

TEST(BadFiles, DefectsInRawFiles) {
  ASSERT_TRUE(LoadError(RawModel(RawParts())).empty()) << LoadError(RawModel(RawParts()));
  struct Case {
    const char* what;
    RawParts parts;
    const char* message;
  };
  std::vector<Case> cases;
  RawParts p;
  p.tensor_buffer = 2;
  cases.push_back({"buffer index out of range", p, "tensor 0 'x' refers to buffer 2 of 2"});
  p = RawParts();
  p.opcode_index = 1;
  cases.push_back({"operator code index out of range", p, "operator 0 uses operator code 1 of 1"});
  p = RawParts();
  p.sparse = true;
  cases.push_back({"sparse tensor", p, "tensor 0 'x' is sparse"});
  p = RawParts();
  p.with_subgraph = false;
  cases.push_back({"no subgraph", p, "model has no subgraph"});
  p = RawParts();
  p.tensor_buffer = 1;
  p.buffer_offset = 1u << 20;
  p.buffer_size = 8;
  cases.push_back({"external buffer past the end", p, "lies outside the file"});
  p = RawParts();
  p.tensor_buffer = 1;
  p.buffer_offset = 16;
  p.buffer_size = ~uint64_t{0} - 8;
  cases.push_back({"external buffer size wraps", p, "lies outside the file"});
  p = RawParts();
  p.deprecated_code = -5;
  p.builtin_code = -7;
  cases.push_back({"negative operator code", p, "negative builtin code"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error = LoadError(RawModel(c.parts));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(BadFiles, OptionsOfOperatorsOutsideTheRuntimeAreLeftToTheBuilder) {
  // RESIZE_BILINEAR with its own options table: the reader accepts the
  // file (tools may read it); the builder names the operator.
  RawParts p;
  p.deprecated_code = 23;
  p.resize_options = true;
  const std::vector<uint8_t> file = RawModel(p);
  CollectingReporter reporter;
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(), &reporter);
  ASSERT_NE(model, nullptr) << reporter.all();
  EXPECT_EQ(model->data()->operators()[0].options_type, 15);
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter), kTfLiteError);
  EXPECT_NE(reporter.all().find("Unsupported operator RESIZE_BILINEAR (builtin code 23, version 1) at node 0"),
            std::string::npos)
      << reporter.all();
  // The same table on a RELU is the wrong type.
  p.deprecated_code = kOpRelu;
  EXPECT_NE(LoadError(RawModel(p)).find("operator 0 (RELU): options table of the wrong type"), std::string::npos);
}

TEST(BadFiles, ExternalBufferInsideTheFileIsUsed) {
  // Data stored after the flat buffer, found by offset and size; at an
  // offset that is not 16-aligned it is copied to aligned memory.
  for (size_t misalign : {0u, 4u, 7u}) {
    SCOPED_TRACE(misalign);
    RawParts p;
    p.tensor_buffer = 1;
    p.buffer_size = 8;
    std::vector<uint8_t> file = RawModel(p);
    p.buffer_offset = (file.size() + 15) / 16 * 16 + misalign;
    file = RawModel(p);
    const size_t offset = static_cast<size_t>(p.buffer_offset);
    ASSERT_LE(file.size(), offset);
    file.resize(offset + 8);
    const float values[2] = {1.5f, -2.5f};
    std::memcpy(file.data() + offset, values, 8);
    CollectingReporter reporter;
    auto model = ModelData::Parse(file.data(), file.size(), "external", &reporter);
    ASSERT_NE(model, nullptr) << reporter.all();
    const TensorData& t = model->tensors()[0];
    ASSERT_NE(t.data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 16, 0u);
    ASSERT_EQ(t.bytes, 8u);
    float got[2];
    std::memcpy(got, t.data, 8);
    EXPECT_EQ(got[0], 1.5f);
    EXPECT_EQ(got[1], -2.5f);
    // The same file cut off inside its external data: the buffer's size
    // still fits in the file, but not from its offset.
    file.resize(offset + 4);
    const std::string error = LoadError(file);
    EXPECT_NE(error.find("lies outside the file"), std::string::npos) << error;
  }
}

}  // namespace
