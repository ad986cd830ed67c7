#include "decoding/proposal_decoding.h"

#include <cmath>
#include <cstddef>

namespace zve {

void FaceProbabilities(const float* in, int n, float* out) {
  if (in == nullptr || out == nullptr || n <= 0) return;
  const int half = n / 2;
  // The exponentials are taken of the raw logits: an overflowing face logit
  // gives inf / inf = NaN, which the threshold test later drops. The last
  // value of an odd n would only be exponentiated and never used.
  for (int k = 0; k < half; ++k) {
    const float eb = std::exp(in[k]);
    const float ef = std::exp(in[half + k]);
    out[k] = ef / (eb + ef);
  }
}

std::vector<FACE_BOUNDINGBOX> ProposalBoxes(const output_info& score, const output_info& reg, float scale,
                                            float threshold) {
  std::vector<FACE_BOUNDINGBOX> boxes;
  const int H = score.height, W = score.width;
  if (H <= 0 || W <= 0 || score.data == nullptr || reg.data == nullptr || reg.height != H || reg.width != W)
    return boxes;
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);

  std::vector<score_info> kept;
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      const size_t at = static_cast<size_t>(c) * static_cast<size_t>(H) + static_cast<size_t>(r);
      const float p = score.data[at];
      if (!(p >= threshold)) continue;
      kept.push_back({r, c, p, reg.data[at], reg.data[plane + at], reg.data[2 * plane + at], reg.data[3 * plane + at]});
    }
  }

  // The scale is rounded to five decimals first (in single precision, then
  // divided in double): 0.6f becomes exactly 0.6, so 3 / s gives 5, not 4.
  const float scaled = scale * 100000.0f;
  const double s = static_cast<double>(std::round(scaled)) / 100000.0;

  boxes.reserve(kept.size());
  for (const score_info& k : kept) {
    FACE_BOUNDINGBOX b{};
    b.xmin = static_cast<float>(std::trunc((2.0 * k.col + 1.0) / s));
    b.ymin = static_cast<float>(std::trunc((2.0 * k.row + 1.0) / s));
    b.xmax = static_cast<float>(std::trunc((2.0 * k.col + 12.0) / s));
    b.ymax = static_cast<float>(std::trunc((2.0 * k.row + 12.0) / s));
    b.score = k.score;
    b.dxmin = k.dxmin;
    b.dymin = k.dymin;
    b.dxmax = k.dxmax;
    b.dymax = k.dymax;
    boxes.push_back(b);
  }
  return boxes;
}

}  // namespace zve
