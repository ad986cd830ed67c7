#include "geometry/box_geometry.h"

namespace zve {

namespace {

// The corners moved by the offsets, each scaled by w or h.
FACE_BOUNDINGBOX MovedBy(const FACE_BOUNDINGBOX& box, float w, float h) {
  FACE_BOUNDINGBOX out = box;
  out.xmin = box.xmin + box.dxmin * w;
  out.ymin = box.ymin + box.dymin * h;
  out.xmax = box.xmax + box.dxmax * w;
  out.ymax = box.ymax + box.dymax * h;
  return out;
}

}  // namespace

FACE_BOUNDINGBOX Regress(const FACE_BOUNDINGBOX& box) {
  return MovedBy(box, box.xmax - box.xmin + 1.0f, box.ymax - box.ymin + 1.0f);
}

FACE_BOUNDINGBOX RegressProposal(const FACE_BOUNDINGBOX& box) {
  return MovedBy(box, box.xmax - box.xmin, box.ymax - box.ymin);
}

FACE_BOUNDINGBOX Square(const FACE_BOUNDINGBOX& box) {
  const float w = box.xmax - box.xmin;
  const float h = box.ymax - box.ymin;
  const float l = w > h ? w : h;
  FACE_BOUNDINGBOX out = box;
  out.xmin = static_cast<float>(static_cast<double>(box.xmin) + 0.5 * w - 0.5 * l);
  out.ymin = static_cast<float>(static_cast<double>(box.ymin) + 0.5 * h - 0.5 * l);
  out.xmax = out.xmin + l;
  out.ymax = out.ymin + l;
  return out;
}

pad_info ClipToFrame(const FACE_BOUNDINGBOX& box, int w, int h) {
  // Worked in 1-based inclusive coordinates, converted to 0-based at the end.
  const float W = static_cast<float>(w);
  const float H = static_cast<float>(h);
  const float box_w = box.xmax - box.xmin + 1.0f;
  const float box_h = box.ymax - box.ymin + 1.0f;
  float sx = box.xmin, sy = box.ymin, ex = box.xmax, ey = box.ymax;
  float dx = 1.0f, dy = 1.0f, edx = box_w, edy = box_h;
  if (box.xmax > W) {
    edx = box_w + ((W - box.xmax) - 1.0f);
    ex = static_cast<float>(w - 1);  // the last column is w - 1 here, not w
  }
  if (box.ymax > H) {
    edy = box_h + ((H - box.ymax) - 1.0f);
    ey = static_cast<float>(h - 1);
  }
  if (box.xmin < 1.0f) {
    dx = 2.0f - box.xmin;
    sx = 1.0f;
  }
  if (box.ymin < 1.0f) {
    dy = 2.0f - box.ymin;
    sy = 1.0f;
  }
  auto zero_based = [](float v) { return v - 1.0f > 0.0f ? v - 1.0f : 0.0f; };
  return pad_info{zero_based(sx),  zero_based(sy), zero_based(dx), zero_based(dy), zero_based(edx),
                  zero_based(edy), zero_based(ex), zero_based(ey), box_w,          box_h};
}

}  // namespace zve
