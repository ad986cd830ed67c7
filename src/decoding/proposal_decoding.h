// Decoding of a proposal network's two output maps: face probabilities
// from the class planes, then one candidate box per map position that
// clears the threshold.
#ifndef ZVE_FACE_DECODING_PROPOSAL_DECODING_H
#define ZVE_FACE_DECODING_PROPOSAL_DECODING_H

#include <vector>

#include "mtcnn_zve.h"

namespace zve {

// out[k] = e^in[half + k] / (e^in[k] + e^in[half + k]) for k < n / 2, from
// the raw logits (no max subtraction). Nothing for null pointers or n <= 0.
void FaceProbabilities(const float* in, int n, float* out);

// One box per map position (row r, column c, stored column by column) whose
// probability is at least `threshold`, in row-major order, with the four
// offset planes of `reg`; corners map the 12 x 12 window at stride 2 back
// through `scale`. Empty when the maps are empty or of different sizes.
std::vector<FACE_BOUNDINGBOX> ProposalBoxes(const output_info& score, const output_info& reg, float scale,
                                            float threshold);

}  // namespace zve

#endif  // ZVE_FACE_DECODING_PROPOSAL_DECODING_H
