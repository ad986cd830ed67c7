// Direct NHWC float32 convolution: x86-64 with AVX2 and FMA, and AArch64
// with NEON.
//
// On x86-64 the XNNPACK library we link is built from its C microkernels,
// whose 5x16 f32 GEMM tiles keep one accumulator on the stack; a tile of
// 4 pixels x 16 output channels held in registers runs the P-Net and
// MobileFaceNet convolutions 2-3 times faster there. On AArch64 XNNPACK's
// indirect GEMM pays for its indirection on the detection networks' small
// windows and pads 10, 2 and 4 output channels to 8 or 16 lanes; blocks of
// 4 to 16 lanes sized to the layer cut that (bench/aarch64). Elsewhere this
// kernel is unavailable and CONV_2D uses XNNPACK.
//
// Summation order: the reference kernel's (bias, then the taps in
// (ky, kx, input channel) order), each step a fused multiply-add.
#ifndef ZVE_RUNTIME_KERNELS_OPTIMIZED_CONV_DIRECT_H_
#define ZVE_RUNTIME_KERNELS_OPTIMIZED_CONV_DIRECT_H_

#include <memory>
#include <vector>

#include "kernels/window.h"

namespace tflite {
namespace rt {
namespace optimized {

// True when this build and CPU can run DirectConv.
bool DirectConvSupported();
// True when DirectConv can also apply a PReLU with one slope per output
// channel as it stores (AArch64).
bool DirectConvFusesPrelu();
// True when DirectConv::Create would take a convolution of this kernel
// size, stride, dilation and channel counts (the picture's size aside).
bool DirectConvTakes(const WindowShape& shape);

// Which fast kernel CONV_2D binds. kAuto takes DirectConv where it is
// supported and XNNPACK elsewhere; the others are for tests and benchmarks
// (kDirect falls back to XNNPACK where DirectConv is unsupported).
enum class ConvEngine { kAuto, kXnnpack, kDirect };
// Process-wide; read by CONV_2D's bind. Not to be changed while another
// thread binds a model.
void SetConvEngine(ConvEngine engine);
ConvEngine GetConvEngine();

// One convolution with its weights packed once: filter [out_c, kh, kw, in_c]
// rearranged into blocks of output channels (16 or 8 on x86-64; 4, 8, 12 or
// 16 on AArch64), bias padded likewise.
class DirectConv {
 public:
  // Null when unsupported (see DirectConvSupported), or when `slopes` (one
  // per output channel, for a PReLU after the convolution; may be null)
  // are given and not DirectConvFusesPrelu().
  static std::unique_ptr<DirectConv> Create(const WindowShape& shape, const float* filter, const float* bias,
                                            const float* slopes = nullptr);
  // Same contract as reference::Conv2D for the shape given to Create, then
  // reference::Prelu with the slopes when there are any.
  // Allocates nothing.
  void Run(const float* input, float* output) const;

 private:
  explicit DirectConv(const WindowShape& shape) : s_(shape) {}
  WindowShape s_;
  int lanes_ = 16;               // output channels per block
  int blocks_ = 0;               // ceil(out_c / lanes)
  std::vector<float> weights_;   // [blocks][kh][kw][in_c][lanes]
  std::vector<float> bias_;      // [blocks * lanes]
  std::vector<float> slopes_;    // [blocks * lanes] for a fused PReLU, else empty
  int x_begin_ = 0, x_end_ = 0;  // output columns whose window lies inside the input
};

}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OPTIMIZED_CONV_DIRECT_H_
