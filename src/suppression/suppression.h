// Greedy non-maximum suppression of candidate boxes.
#ifndef ZVE_FACE_SUPPRESSION_SUPPRESSION_H
#define ZVE_FACE_SUPPRESSION_SUPPRESSION_H

#include <vector>

#include "mtcnn_zve.h"
#include "suppression/overlap.h"

namespace zve {

// Indices 0..n-1 ordered by ascending value (std::sort, so equal values are
// in no particular order). Empty for a null pointer or n <= 0.
std::vector<int> AscendingOrder(const float* values, int n);

// Takes the best-scoring box left, drops every remaining box whose overlap
// with it exceeds `threshold`, and repeats; the boxes taken, best first.
// Large sets of well-formed boxes go through a grid of cells that visits
// only neighbours; the result is that of the all-pairs pass.
std::vector<FACE_BOUNDINGBOX> Suppress(const std::vector<FACE_BOUNDINGBOX>& boxes, float threshold,
                                       OverlapMeasure measure);
// The same suppression as the indices into `boxes` of the boxes taken, best
// first (for callers that keep something beside each box).
std::vector<int> SuppressedOrder(const std::vector<FACE_BOUNDINGBOX>& boxes, float threshold, OverlapMeasure measure);

}  // namespace zve

#endif  // ZVE_FACE_SUPPRESSION_SUPPRESSION_H
