// The interpreter on its own: API, allocation, arena reuse, resizing,
// kernel steps and graph checks, with small test kernels so that only the
// interpreter is under test.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "kernel_api.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/model.h"
#include "zve/model_writer.h"

namespace {

using namespace tflite::rt;
using zve_test::CollectingReporter;

// Test kernels, registered under the codes of ADD (element-wise sum of two
// equal shapes) and NEG (negation).
struct KernelLog {
  int prepares = 0;
  int binds = 0;
  int evals = 0;
  bool last_fast_path = false;
  bool data_valid_at_bind = true;
};
KernelLog g_log;

TfLiteStatus AddPrepare(KernelContext& ctx) {
  ++g_log.prepares;
  g_log.last_fast_path = ctx.fast_path_allowed();
  if (ctx.num_inputs() != 2 || ctx.num_outputs() != 1) return ctx.Error("needs 2 inputs, 1 output");
  const TfLiteTensor* a = ctx.input(0);
  const TfLiteTensor* b = ctx.input(1);
  if (a == nullptr || b == nullptr) return ctx.Error("missing input");
  if (a->type != kTfLiteFloat32 || b->type != kTfLiteFloat32) return ctx.Error("float32 only");
  if (Shape(a) != Shape(b)) return ctx.Error("shapes differ");
  return ctx.SetOutputShape(0, Shape(a));
}
TfLiteStatus AddBind(KernelContext& ctx) {
  ++g_log.binds;
  for (int i = 0; i < ctx.num_inputs(); ++i)
    if (ctx.input(i)->data.raw == nullptr) g_log.data_valid_at_bind = false;
  if (ctx.output(0)->data.raw == nullptr) g_log.data_valid_at_bind = false;
  return kTfLiteOk;
}
TfLiteStatus AddEval(KernelContext& ctx) {
  ++g_log.evals;
  g_log.last_fast_path = ctx.fast_path_allowed();
  const float* a = ctx.input(0)->data.f;
  const float* b = ctx.input(1)->data.f;
  float* out = ctx.output(0)->data.f;
  for (size_t i = 0; i < NumElements(ctx.output(0)); ++i) out[i] = a[i] + b[i];
  return kTfLiteOk;
}
TfLiteStatus NegPrepare(KernelContext& ctx) {
  ++g_log.prepares;
  if (ctx.input(0) == nullptr || ctx.input(0)->type != kTfLiteFloat32) return ctx.Error("float32 input needed");
  if (NumDims(ctx.input(0)) > 2) return ctx.Error("rank %d above 2", NumDims(ctx.input(0)));
  return ctx.SetOutputShape(0, Shape(ctx.input(0)));
}
TfLiteStatus NegEval(KernelContext& ctx) {
  ++g_log.evals;
  for (size_t i = 0; i < NumElements(ctx.output(0)); ++i) ctx.output(0)->data.f[i] = -ctx.input(0)->data.f[i];
  return kTfLiteOk;
}

const TfLiteRegistration kTestAdd = {kOpAdd, "ADD", AddPrepare, AddBind, AddEval};
const TfLiteRegistration kTestNeg = {kOpNeg, "NEG", NegPrepare, nullptr, NegEval};

class TestResolver : public tflite::OpResolver {
 public:
  const TfLiteRegistration* FindOp(int code, int) const override {
    if (code == kOpAdd) return &kTestAdd;
    if (code == kOpNeg) return &kTestNeg;
    return nullptr;
  }
};

struct Built {
  std::unique_ptr<tflite::FlatBufferModel> model;
  std::unique_ptr<tflite::Interpreter> interpreter;
  CollectingReporter reporter;
};

// Builds an interpreter from a writer's file; null interpreter on failure.
std::unique_ptr<Built> Build(const zve::ModelWriter& w) {
  auto built = std::make_unique<Built>();
  const auto file = w.Finish();
  built->model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(file.data()), file.size(),
                                                          &built->reporter);
  EXPECT_NE(built->model, nullptr) << built->reporter.all();
  if (built->model == nullptr) return built;
  TestResolver resolver;
  tflite::InterpreterBuilder(*built->model, resolver)(&built->interpreter);
  return built;
}

// in[2,3] -> a = in + c -> b = a + a -> d = -b -> out = d + a
// `a` lives until the last node, so `b` and `d` may not take its memory.
zve::ModelWriter Diamond() {
  zve::ModelWriter w;
  const float c[6] = {1, 2, 3, 4, 5, 6};
  const int in = w.AddTensor("in", kTfLiteFloat32, {2, 3});
  const int k = w.AddTensor("c", kTfLiteFloat32, {2, 3}, c, sizeof(c));
  const int a = w.AddTensor("a", kTfLiteFloat32, {2, 3});
  const int b = w.AddTensor("b", kTfLiteFloat32, {2, 3});
  const int d = w.AddTensor("d", kTfLiteFloat32, {2, 3});
  const int out = w.AddTensor("out", kTfLiteFloat32, {2, 3});
  w.AddOperator(kOpAdd, {in, k}, {a});
  w.AddOperator(kOpAdd, {a, a}, {b});
  w.AddOperator(kOpNeg, {b}, {d});
  w.AddOperator(kOpAdd, {d, a}, {out});
  w.SetInputs({in});
  w.SetOutputs({out});
  return w;
}

TEST(Interpreter, ApiAndInvoke) {
  auto built = Build(Diamond());
  ASSERT_NE(built->interpreter, nullptr) << built->reporter.all();
  tflite::Interpreter& interp = *built->interpreter;
  EXPECT_EQ(interp.inputs(), (std::vector<int>{0}));
  EXPECT_EQ(interp.outputs(), (std::vector<int>{5}));
  EXPECT_EQ(interp.tensors_size(), 6u);
  EXPECT_EQ(interp.nodes_size(), 4u);
  EXPECT_EQ(interp.tensor(-1), nullptr);
  EXPECT_EQ(interp.tensor(6), nullptr);
  EXPECT_STREQ(interp.input_tensor(0)->name, "in");
  EXPECT_STREQ(interp.output_tensor(0)->name, "out");
  EXPECT_EQ(interp.input_tensor(1), nullptr);
  EXPECT_EQ(interp.typed_input_tensor<float>(3), nullptr);
  EXPECT_EQ(interp.SetNumThreads(1), kTfLiteOk);
  EXPECT_EQ(interp.SetNumThreads(4), kTfLiteOk);
  EXPECT_EQ(interp.SetNumThreads(-1), kTfLiteOk);

  EXPECT_EQ(interp.Invoke(), kTfLiteError);
  EXPECT_NE(built->reporter.all().find("AllocateTensors"), std::string::npos);

  ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk) << built->reporter.all();
  EXPECT_EQ(interp.typed_input_tensor<int32_t>(0), nullptr);  // wrong element type
  float* in = interp.typed_input_tensor<float>(0);
  ASSERT_NE(in, nullptr);
  for (int i = 0; i < 6; ++i) in[i] = 0.5f * static_cast<float>(i);
  ASSERT_EQ(interp.Invoke(), kTfLiteOk);
  const float* out = interp.typed_output_tensor<float>(0);
  ASSERT_NE(out, nullptr);
  for (int i = 0; i < 6; ++i) {
    const float a = 0.5f * static_cast<float>(i) + static_cast<float>(i + 1);
    EXPECT_FLOAT_EQ(out[i], -2 * a + a) << i;
    EXPECT_FLOAT_EQ(in[i], 0.5f * static_cast<float>(i)) << "input overwritten";
  }
  const TfLiteTensor* o = interp.output_tensor(0);
  EXPECT_EQ(o->bytes, 24u);
  ASSERT_EQ(o->dims->size, 2);
  EXPECT_EQ(o->dims->data[1], 3);

  const TfLiteTensor* c = interp.tensor(1);
  EXPECT_EQ(c->allocation_type, kTfLiteMmapRo);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c->data.raw) % 16, 0u);
  EXPECT_EQ(c->data.f[5], 6.0f);
  for (int i : {0, 2, 3, 4, 5}) {
    EXPECT_EQ(interp.tensor(i)->allocation_type, kTfLiteArenaRw);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(interp.tensor(i)->data.raw) % 64, 0u) << i;
  }
}

TEST(Interpreter, ResizeInputReinfersShapesAtNextAllocate) {
  auto built = Build(Diamond());
  ASSERT_NE(built->interpreter, nullptr);
  tflite::Interpreter& interp = *built->interpreter;
  ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk);
  // Same shape: nothing to redo.
  ASSERT_EQ(interp.ResizeInputTensor(0, {2, 3}), kTfLiteOk);
  EXPECT_EQ(interp.Invoke(), kTfLiteOk);

  // The constant operand fixes the shape; a different one fails in prepare.
  ASSERT_EQ(interp.ResizeInputTensor(0, {3, 2}), kTfLiteOk);
  EXPECT_EQ(interp.Invoke(), kTfLiteError);
  EXPECT_EQ(interp.AllocateTensors(), kTfLiteError);
  EXPECT_NE(built->reporter.all().find("ADD (node 0): shapes differ"), std::string::npos) << built->reporter.all();
  EXPECT_EQ(interp.Invoke(), kTfLiteError);

  // Errors: constant, out of range, negative extent, absurd size (8 GB).
  EXPECT_EQ(interp.ResizeInputTensor(1, {2, 3}), kTfLiteError);
  EXPECT_EQ(interp.ResizeInputTensor(9, {2, 3}), kTfLiteError);
  EXPECT_EQ(interp.ResizeInputTensor(0, {2, -3}), kTfLiteError);
  EXPECT_EQ(interp.ResizeInputTensor(0, {1 << 16, 1 << 15}), kTfLiteError);
  EXPECT_NE(built->reporter.all().find("too large"), std::string::npos);
}

TEST(Interpreter, ResizeChangesOutputShapesAndArena) {
  // in -> NEG -> a -> ADD(a, a) -> out, no constants: any shape works.
  zve::ModelWriter w;
  const int in = w.AddTensor("in", kTfLiteFloat32, {1, 4});
  const int a = w.AddTensor("a", kTfLiteFloat32, {1, 4});
  const int out = w.AddTensor("out", kTfLiteFloat32, {1, 4});
  w.AddOperator(kOpNeg, {in}, {a});
  w.AddOperator(kOpAdd, {a, a}, {out});
  w.SetInputs({in});
  w.SetOutputs({out});
  auto built = Build(w);
  ASSERT_NE(built->interpreter, nullptr);
  tflite::Interpreter& interp = *built->interpreter;
  ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk);
  for (const std::vector<int>& dims :
       {std::vector<int>{3, 50}, std::vector<int>{1, 1}, std::vector<int>{0, 7}, std::vector<int>{64, 64}}) {
    SCOPED_TRACE(dims[0] * 1000 + dims[1]);
    ASSERT_EQ(interp.ResizeInputTensor(in, dims), kTfLiteOk);
    ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk);
    const size_t n = static_cast<size_t>(dims[0] * dims[1]);
    EXPECT_EQ(interp.tensor(out)->bytes, n * 4);
    EXPECT_EQ(Shape(interp.tensor(out)), dims);
    float* x = interp.typed_tensor<float>(in);
    for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
    ASSERT_EQ(interp.Invoke(), kTfLiteOk);
    const float* y = interp.typed_tensor<float>(out);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(y[i], -2.0f * static_cast<float>(i)) << i;
  }
}

TEST(Interpreter, ArenaReusesMemoryOnlyBetweenDisjointLifetimes) {
  // A chain in -> t1 -> t2 -> ... -> t8 of NEG nodes, with t1 also read by
  // the last node: t1 must keep its memory, the others can share.
  zve::ModelWriter w;
  const int n = 8;
  std::vector<int> t{w.AddTensor("in", kTfLiteFloat32, {1, 1000})};
  for (int i = 1; i <= n; ++i) t.push_back(w.AddTensor("t" + std::to_string(i), kTfLiteFloat32, {1, 1000}));
  const int out = w.AddTensor("out", kTfLiteFloat32, {1, 1000});
  for (int i = 1; i <= n; ++i) w.AddOperator(kOpNeg, {t[static_cast<size_t>(i - 1)]}, {t[static_cast<size_t>(i)]});
  w.AddOperator(kOpAdd, {t[n], t[1]}, {out});
  w.SetInputs({t[0]});
  w.SetOutputs({out});
  auto built = Build(w);
  ASSERT_NE(built->interpreter, nullptr) << built->reporter.all();
  tflite::Interpreter& interp = *built->interpreter;
  ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk);

  std::map<const char*, int> distinct;
  for (size_t i = 0; i < interp.tensors_size(); ++i) ++distinct[interp.tensor(static_cast<int>(i))->data.raw];
  EXPECT_LT(distinct.size(), interp.tensors_size()) << "no memory was reused";

  float* x = interp.typed_tensor<float>(t[0]);
  for (int i = 0; i < 1000; ++i) x[i] = static_cast<float>(i) + 0.25f;
  ASSERT_EQ(interp.Invoke(), kTfLiteOk);
  // t8 = x (even number of negations), t1 = -x: out = 0 only if t1 survived.
  const float* y = interp.typed_tensor<float>(out);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(x[i], static_cast<float>(i) + 0.25f) << "input overwritten";
}

TEST(Interpreter, KernelStepsAndReferenceSwitch) {
  g_log = KernelLog();
  auto built = Build(Diamond());
  ASSERT_NE(built->interpreter, nullptr);
  tflite::Interpreter& interp = *built->interpreter;
  EXPECT_EQ(g_log.prepares, 0) << "the builder must not prepare kernels";
  ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(g_log.prepares, 4);
  EXPECT_EQ(g_log.binds, 3);  // the NEG kernel has no bind step
  EXPECT_TRUE(g_log.data_valid_at_bind);
  EXPECT_TRUE(g_log.last_fast_path);
  ASSERT_EQ(interp.Invoke(), kTfLiteOk);
  ASSERT_EQ(interp.Invoke(), kTfLiteOk);
  EXPECT_EQ(g_log.evals, 8);
  EXPECT_EQ(g_log.prepares, 4) << "Invoke must not prepare again";

  interp.UseReferenceKernels(true);
  ASSERT_EQ(interp.Invoke(), kTfLiteOk);
  EXPECT_TRUE(g_log.last_fast_path) << "takes effect at the next AllocateTensors";
  ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk);
  ASSERT_EQ(interp.Invoke(), kTfLiteOk);
  EXPECT_FALSE(g_log.last_fast_path);
  interp.UseReferenceKernels(false);
  ASSERT_EQ(interp.AllocateTensors(), kTfLiteOk);
  ASSERT_EQ(interp.Invoke(), kTfLiteOk);
  EXPECT_TRUE(g_log.last_fast_path);
}

TEST(Interpreter, BuilderNamesUnsupportedOperatorAndNode) {
  struct Case {
    int code;
    const char* message;
  };
  const Case cases[] = {
      {23, "Unsupported operator RESIZE_BILINEAR (builtin code 23, version 1) at node 1"},
      {kOpConv2D, "Unsupported operator CONV_2D (builtin code 3, version 1) at node 1"},
      {300, "Unsupported operator unknown operator (builtin code 300, version 1) at node 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    zve::ModelWriter w;
    const int a = w.AddTensor("a", kTfLiteFloat32, {2});
    const int b = w.AddTensor("b", kTfLiteFloat32, {2});
    const int d = w.AddTensor("d", kTfLiteFloat32, {2});
    w.AddOperator(kOpNeg, {a}, {b});
    OpOptions o;
    o.stride_w = o.stride_h = 1;
    w.AddOperator(c.code, {b}, {d}, o);
    w.SetInputs({a});
    w.SetOutputs({d});
    auto built = Build(w);
    EXPECT_EQ(built->interpreter, nullptr);
    EXPECT_NE(built->reporter.all().find(c.message), std::string::npos) << built->reporter.all();
  }
  zve::ModelWriter w;
  const int a = w.AddTensor("a", kTfLiteFloat32, {2});
  const int b = w.AddTensor("b", kTfLiteFloat32, {2});
  w.AddCustomOperator("MyOp", {a}, {b});
  auto built = Build(w);
  EXPECT_EQ(built->interpreter, nullptr);
  EXPECT_NE(built->reporter.all().find("Unsupported custom operator 'MyOp' at node 0"), std::string::npos)
      << built->reporter.all();
}

TEST(Interpreter, BuilderRejectsInconsistentGraphs) {
  struct Case {
    const char* what;
    void (*build)(zve::ModelWriter&);
    const char* message;
  };
  const Case cases[] = {
      {"writes a constant",
       [](zve::ModelWriter& w) {
         const float v[2] = {1, 2};
         const int a = w.AddTensor("a", kTfLiteFloat32, {2});
         const int k = w.AddTensor("k", kTfLiteFloat32, {2}, v, sizeof(v));
         w.AddOperator(kOpNeg, {a}, {k});
         w.SetInputs({a});
       },
       "NEG (node 0): output tensor 1 'k' is constant"},
      {"reads a tensor nobody writes",
       [](zve::ModelWriter& w) {
         const int a = w.AddTensor("a", kTfLiteFloat32, {2});
         const int b = w.AddTensor("b", kTfLiteFloat32, {2});
         const int c = w.AddTensor("c", kTfLiteFloat32, {2});
         w.AddOperator(kOpAdd, {a, b}, {c});
         w.SetInputs({a});
         w.SetOutputs({c});
       },
       "ADD (node 0): input tensor 1 'b' is not written by any earlier node"},
      {"reads a tensor written later",
       [](zve::ModelWriter& w) {
         const int a = w.AddTensor("a", kTfLiteFloat32, {2});
         const int b = w.AddTensor("b", kTfLiteFloat32, {2});
         const int c = w.AddTensor("c", kTfLiteFloat32, {2});
         w.AddOperator(kOpNeg, {b}, {c});
         w.AddOperator(kOpNeg, {a}, {b});
         w.SetInputs({a});
         w.SetOutputs({c});
       },
       "NEG (node 0): input tensor 1 'b' is not written by any earlier node"},
      {"two writers",
       [](zve::ModelWriter& w) {
         const int a = w.AddTensor("a", kTfLiteFloat32, {2});
         const int b = w.AddTensor("b", kTfLiteFloat32, {2});
         w.AddOperator(kOpNeg, {a}, {b});
         w.AddOperator(kOpNeg, {a}, {b});
         w.SetInputs({a});
       },
       "NEG (node 1): output tensor 1 'b' is already written by node 0"},
      {"writes a graph input",
       [](zve::ModelWriter& w) {
         const int a = w.AddTensor("a", kTfLiteFloat32, {2});
         const int b = w.AddTensor("b", kTfLiteFloat32, {2});
         w.AddOperator(kOpNeg, {b}, {a});
         w.SetInputs({a, b});
       },
       "NEG (node 0): output tensor 0 'a' is a graph input"},
      {"output nobody writes",
       [](zve::ModelWriter& w) {
         const int a = w.AddTensor("a", kTfLiteFloat32, {2});
         const int b = w.AddTensor("b", kTfLiteFloat32, {2});
         w.AddTensor("c", kTfLiteFloat32, {2});
         w.AddOperator(kOpNeg, {a}, {b});
         w.SetInputs({a});
         w.SetOutputs({2});
       },
       "graph output tensor 2 'c' is not written by any node"},
      {"constant graph input",
       [](zve::ModelWriter& w) {
         const float v[2] = {1, 2};
         w.AddTensor("k", kTfLiteFloat32, {2}, v, sizeof(v));
         w.SetInputs({0});
       },
       "graph input tensor 0 'k' is constant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zve::ModelWriter w;
    c.build(w);
    auto built = Build(w);
    EXPECT_EQ(built->interpreter, nullptr);
    EXPECT_NE(built->reporter.all().find(c.message), std::string::npos) << built->reporter.all();
  }
}

TEST(Interpreter, PrepareFailureLeavesInterpreterUnallocated) {
  zve::ModelWriter w;
  const int a = w.AddTensor("a", kTfLiteFloat32, {1, 2, 3});
  const int b = w.AddTensor("b", kTfLiteFloat32, {1, 2, 3});
  w.AddOperator(kOpNeg, {a}, {b});
  w.SetInputs({a});
  w.SetOutputs({b});
  auto built = Build(w);
  ASSERT_NE(built->interpreter, nullptr);
  EXPECT_EQ(built->interpreter->AllocateTensors(), kTfLiteError);
  EXPECT_NE(built->reporter.all().find("NEG (node 0): rank 3 above 2"), std::string::npos) << built->reporter.all();
  EXPECT_EQ(built->interpreter->Invoke(), kTfLiteError);
  ASSERT_EQ(built->interpreter->ResizeInputTensor(a, {2, 3}), kTfLiteOk);
  EXPECT_EQ(built->interpreter->AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(built->interpreter->Invoke(), kTfLiteOk);
}

}  // namespace
