// XNNPACK set-up shared by the fast kernels.
#ifndef ZVE_RUNTIME_XNNPACK_SUPPORT_H_
#define ZVE_RUNTIME_XNNPACK_SUPPORT_H_

namespace tflite {
namespace rt {

// Initialises XNNPACK once per process (thread-safe); true when it is usable
// on this CPU. Kernels fall back to their reference path when false. XNNPACK
// operators are always run without a thread pool.
bool XnnpackReady();

}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_XNNPACK_SUPPORT_H_
