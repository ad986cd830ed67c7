// The overlap measure of non-maximum suppression, shared by both of its
// algorithms.
#ifndef ZVE_FACE_SUPPRESSION_OVERLAP_H
#define ZVE_FACE_SUPPRESSION_OVERLAP_H

namespace zve {

// Intersection over union, or over the smaller of the two areas.
enum class OverlapMeasure { kUnion, kMin };

// Overlap of box (x1, y1, x2, y2) of area `area` with the taken box m, as
// the suppression test measures it: inclusive edges, single precision, no
// branches (so that a loop over boxes vectorises). A NaN overlap fails every
// "<= threshold" test, so such a box is dropped.
inline float Overlap(float mx1, float my1, float mx2, float my2, float marea, float x1, float y1, float x2, float y2,
                     float area, OverlapMeasure measure) {
  const float xx1 = mx1 < x1 ? x1 : mx1;
  const float yy1 = my1 < y1 ? y1 : my1;
  const float xx2 = x2 < mx2 ? x2 : mx2;
  const float yy2 = y2 < my2 ? y2 : my2;
  float iw = xx2 - xx1 + 1.0f;
  float ih = yy2 - yy1 + 1.0f;
  iw = iw > 0.0f ? iw : 0.0f;
  ih = ih > 0.0f ? ih : 0.0f;
  const float inter = iw * ih;
  if (measure == OverlapMeasure::kMin) return inter / (area < marea ? area : marea);
  return inter / ((area + marea) - inter);
}

}  // namespace zve

#endif  // ZVE_FACE_SUPPRESSION_OVERLAP_H
