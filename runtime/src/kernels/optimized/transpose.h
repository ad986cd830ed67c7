// TRANSPOSE of 4-byte elements in NEON on AArch64, for the permutations
// that come down to a two-dimensional transpose with one side of 2, 3 or 4
// (the detection networks' NCHW <-> NHWC conversions of 3-channel inputs
// and 2- and 4-channel outputs). Exact: it only moves values.
#ifndef ZVE_RUNTIME_KERNELS_OPTIMIZED_TRANSPOSE_H_
#define ZVE_RUNTIME_KERNELS_OPTIMIZED_TRANSPOSE_H_

namespace tflite {
namespace rt {
namespace optimized {

// Writes `out` as reference::Transpose does for the same arguments and
// returns true, or returns false, writing nothing, for the cases it does not
// take (other element sizes, other permutations, a build without NEON).
// `shape` and `perm` have `rank` (at most 6) entries.
bool Transpose4(const void* in, const int* shape, int rank, const int* perm, void* out);

}  // namespace optimized
}  // namespace rt
}  // namespace tflite

#endif  // ZVE_RUNTIME_KERNELS_OPTIMIZED_TRANSPOSE_H_
