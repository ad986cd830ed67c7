// Eval of the element-wise, shape, reduction, softmax and concatenation
// operators allocates nothing: every operator is run once (prepare, bind,
// eval) and then evaluated again while operator new is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "op_test_util.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The replacement delete frees what the replacement new took from malloc;
// once both are inlined (at -O1) GCC's -Wmismatched-new-delete no longer
// sees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tflite {
namespace rt {
namespace {

using testing::OpRunner;

struct Case {
  const char* name;
  std::function<void(OpRunner&)> build;
  const TfLiteRegistration* op;
};

TEST(EvalNoAlloc, EveryOperatorOnBothPaths) {
  const std::vector<float> x(2 * 3 * 4, 0.5f);
  auto binary = [&](OpRunner& r) {
    const int a = r.Input<float>({2, 3, 4}, x);
    const int b = r.Input<float>({3, 1}, {1, 2, 3});
    r.Node({a, b}, {r.Output(kTfLiteFloat32)});
  };
  auto same_shape = [&](OpRunner& r) {
    const int a = r.Input<float>({2, 3, 4}, x);
    const int b = r.Input<float>({2, 3, 4}, x);
    r.Node({a, b}, {r.Output(kTfLiteFloat32)});
  };
  auto unary = [&](OpRunner& r) { r.Node({r.Input<float>({2, 3, 4}, x)}, {r.Output(kTfLiteFloat32)}); };
  auto reduce = [&](OpRunner& r) {
    const int in = r.Input<float>({2, 3, 4}, x);
    const int axes = r.Input<int32_t>({2}, {0, -1}, true);
    r.Node({in, axes}, {r.Output(kTfLiteFloat32)});
  };
  // clang-format off
  const Case cases[] = {
      {"ADD broadcast", binary, ops::Register_ADD()},
      {"ADD", same_shape, ops::Register_ADD()},
      {"SUB", binary, ops::Register_SUB()},
      {"MUL", same_shape, ops::Register_MUL()},
      {"DIV", binary, ops::Register_DIV()},
      {"MAXIMUM", binary, ops::Register_MAXIMUM()},
      {"MINIMUM", same_shape, ops::Register_MINIMUM()},
      {"ABS", unary, ops::Register_ABS()},
      {"NEG", unary, ops::Register_NEG()},
      {"EXP", unary, ops::Register_EXP()},
      {"RELU", unary, ops::Register_RELU()},
      {"RELU6", unary, ops::Register_RELU6()},
      {"LOGISTIC", unary, ops::Register_LOGISTIC()},
      {"TANH", unary, ops::Register_TANH()},
      {"SOFTMAX",
       [&](OpRunner& r) {
         OpOptions o;
         o.beta = 1.0f;
         r.Node({r.Input<float>({2, 3, 4}, x)}, {r.Output(kTfLiteFloat32)}, o);
       },
       ops::Register_SOFTMAX()},
      {"SUM", reduce, ops::Register_SUM()},
      {"REDUCE_MAX", reduce, ops::Register_REDUCE_MAX()},
      {"MEAN", reduce, ops::Register_MEAN()},
      {"TRANSPOSE",
       [&](OpRunner& r) {
         const int in = r.Input<float>({2, 3, 4}, x);
         const int perm = r.Input<int32_t>({3}, {2, 0, 1}, true);
         r.Node({in, perm}, {r.Output(kTfLiteFloat32)});
       },
       ops::Register_TRANSPOSE()},
      {"RESHAPE",
       [&](OpRunner& r) {
         const int in = r.Input<float>({2, 3, 4}, x);
         const int shape = r.Input<int32_t>({2}, {-1, 4}, true);
         r.Node({in, shape}, {r.Output(kTfLiteFloat32)});
       },
       ops::Register_RESHAPE()},
      {"PAD",
       [&](OpRunner& r) {
         const int in = r.Input<float>({2, 3, 4}, x);
         const int pads = r.Input<int32_t>({3, 2}, {0, 1, 1, 0, 2, 2}, true);
         r.Node({in, pads}, {r.Output(kTfLiteFloat32)});
       },
       ops::Register_PAD()},
      {"CAST",
       [&](OpRunner& r) { r.Node({r.Input<float>({2, 3, 4}, x)}, {r.Output(kTfLiteUInt8)}); },
       ops::Register_CAST()},
      {"CONCATENATION",
       [&](OpRunner& r) {
         const int a = r.Input<float>({2, 3, 4}, x);
         const int b = r.Input<float>({2, 1, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
         OpOptions o;
         o.axis = 1;
         o.activation = Activation::kRelu;
         r.Node({a, b}, {r.Output(kTfLiteFloat32)}, o);
       },
       ops::Register_CONCATENATION()},
  };
  // clang-format on
  for (const Case& c : cases) {
    for (bool fast : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fast ? " (fast)" : " (reference)"));
      OpRunner r(c.op);
      c.build(r);
      ASSERT_EQ(r.Run(fast), kTfLiteOk) << r.error();
      const long before = g_allocations.load();
      ASSERT_EQ(r.Eval(), kTfLiteOk);
      EXPECT_EQ(g_allocations.load() - before, 0);
    }
  }
}

}  // namespace
}  // namespace rt
}  // namespace tflite
