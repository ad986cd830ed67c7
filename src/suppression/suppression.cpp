#include "suppression/suppression.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace zve {

std::vector<int> AscendingOrder(const float* values, int n) {
  std::vector<int> idx;
  if (values == nullptr || n <= 0) return idx;
  idx.resize(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [values](int a, int b) { return values[a] < values[b]; });
  return idx;
}

namespace {

// Corners and inclusive areas of the boxes, in the order given, as parallel
// arrays (so that the overlap loops vectorise).
struct Corners {
  std::vector<float> x1, y1, x2, y2, area;
};

Corners InOrder(const std::vector<FACE_BOUNDINGBOX>& boxes, const std::vector<int>& order) {
  const size_t n = order.size();
  Corners c{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n), std::vector<float>(n),
            std::vector<float>(n)};
  for (size_t k = 0; k < n; ++k) {
    const FACE_BOUNDINGBOX& b = boxes[static_cast<size_t>(order[k])];
    c.x1[k] = b.xmin;
    c.y1[k] = b.ymin;
    c.x2[k] = b.xmax;
    c.y2[k] = b.ymax;
    c.area[k] = (b.xmax - b.xmin + 1.0f) * (b.ymax - b.ymin + 1.0f);
  }
  return c;
}

// Greedy suppression over every remaining box, `order` ranking the boxes by
// ascending score; works for any input.
std::vector<int> NmsAllPairs(const std::vector<FACE_BOUNDINGBOX>& boxes, const std::vector<int>& order, float threshold,
                             OverlapMeasure measure) {
  std::vector<int> result;
  const size_t n = boxes.size();

  // In ascending score order: the best box left is always the last one, and
  // each pass compacts the survivors in place, keeping their relative order.
  Corners c = InOrder(boxes, order);
  std::vector<float>& x1 = c.x1;
  std::vector<float>& y1 = c.y1;
  std::vector<float>& x2 = c.x2;
  std::vector<float>& y2 = c.y2;
  std::vector<float>& area = c.area;
  std::vector<int> id(order);
  std::vector<unsigned char> keep(n);

  size_t count = n;
  while (count > 0) {
    const size_t m = count - 1;
    result.push_back(id[m]);
    count = m;
    if (count == 0) break;
    const float mx1 = x1[m], my1 = y1[m], mx2 = x2[m], my2 = y2[m], marea = area[m];
    float* px1 = x1.data();
    float* py1 = y1.data();
    float* px2 = x2.data();
    float* py2 = y2.data();
    float* parea = area.data();
    unsigned char* pk = keep.data();
    // Overlap of every remaining box with the taken one; one loop per
    // measure so that each vectorises.
    if (measure == OverlapMeasure::kMin) {
      for (size_t j = 0; j < count; ++j)
        pk[j] = Overlap(mx1, my1, mx2, my2, marea, px1[j], py1[j], px2[j], py2[j], parea[j], OverlapMeasure::kMin) <=
                threshold;
    } else {
      for (size_t j = 0; j < count; ++j)
        pk[j] = Overlap(mx1, my1, mx2, my2, marea, px1[j], py1[j], px2[j], py2[j], parea[j], OverlapMeasure::kUnion) <=
                threshold;
    }
    size_t w = 0;
    for (size_t j = 0; j < count; ++j) {
      if (!pk[j]) continue;
      if (w != j) {
        px1[w] = px1[j];
        py1[w] = py1[j];
        px2[w] = px2[j];
        py2[w] = py2[j];
        parea[w] = parea[j];
        id[w] = id[j];
      }
      ++w;
    }
    count = w;
  }
  return result;
}

// The same greedy suppression, visiting only boxes near the taken one. When
// the threshold is not negative and every box has finite corners and a
// positive finite area, a box that shares no pixel with the taken box has
// overlap exactly 0 and always survives; so only boxes whose corners come
// within a pixel or two need the test, and a grid of cells finds them. The
// boxes dropped, and therefore the result, are those of the all-pairs pass.
std::vector<int> NmsGrid(const std::vector<FACE_BOUNDINGBOX>& boxes, const std::vector<int>& order, float threshold,
                         OverlapMeasure measure) {
  const size_t n = boxes.size();
  const Corners c = InOrder(boxes, order);
  const float* x1 = c.x1.data();
  const float* y1 = c.y1.data();
  const float* x2 = c.x2.data();
  const float* y2 = c.y2.data();
  const float* area = c.area.data();
  double lox = INFINITY, loy = INFINITY, hix = -INFINITY, hiy = -INFINITY, maxw = 0, maxh = 0;
  for (size_t k = 0; k < n; ++k) {
    lox = std::min(lox, double(x1[k]));
    loy = std::min(loy, double(y1[k]));
    hix = std::max(hix, double(x1[k]));
    hiy = std::max(hiy, double(y1[k]));
    maxw = std::max(maxw, double(x2[k]) - double(x1[k]));
    maxh = std::max(maxh, double(y2[k]) - double(y1[k]));
  }
  // Cells at least one box (plus margin) across, and no more cells than
  // boxes, so each query looks at a few cells around the taken box.
  const double spanx = hix - lox, spany = hiy - loy;
  double cell = std::max({maxw + 2.0, maxh + 2.0, std::sqrt(spanx * spany / double(n)), 1.0});
  const double limit = 4096.0;
  cell = std::max({cell, spanx / (limit - 1), spany / (limit - 1)});
  const int gx = static_cast<int>(spanx / cell) + 1, gy = static_cast<int>(spany / cell) + 1;
  auto cell_of = [&](double v, double lo, int g) {
    const double c = std::floor((v - lo) / cell);
    return c < 0 ? 0 : (c >= g ? g - 1 : static_cast<int>(c));
  };
  // Boxes bucketed by the cell of their top-left corner (compressed rows).
  std::vector<int> start(static_cast<size_t>(gx) * gy + 1, 0), cellof(n), members(n);
  for (size_t k = 0; k < n; ++k) {
    cellof[k] = cell_of(y1[k], loy, gy) * gx + cell_of(x1[k], lox, gx);
    ++start[static_cast<size_t>(cellof[k]) + 1];
  }
  for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
  {
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (size_t k = 0; k < n; ++k)
      members[static_cast<size_t>(fill[static_cast<size_t>(cellof[k])]++)] = static_cast<int>(k);
  }

  std::vector<unsigned char> alive(n, 1);
  std::vector<int> result;
  for (size_t p = n; p-- > 0;) {
    if (!alive[p]) continue;
    alive[p] = 0;
    result.push_back(order[p]);
    const float mx1 = x1[p], my1 = y1[p], mx2 = x2[p], my2 = y2[p], marea = area[p];
    // A box can share a pixel only if its top-left corner lies within
    // [m.min - size - 2, m.max + 2] on each axis.
    const int cx0 = cell_of(double(mx1) - maxw - 2.0, lox, gx), cx1 = cell_of(double(mx2) + 2.0, lox, gx);
    const int cy0 = cell_of(double(my1) - maxh - 2.0, loy, gy), cy1 = cell_of(double(my2) + 2.0, loy, gy);
    for (int cy = cy0; cy <= cy1; ++cy)
      for (int cx = cx0; cx <= cx1; ++cx) {
        const size_t c = static_cast<size_t>(cy) * gx + cx;
        for (int at = start[c]; at < start[c + 1]; ++at) {
          const size_t j = static_cast<size_t>(members[static_cast<size_t>(at)]);
          if (!alive[j]) continue;  // every alive box ranks below p
          if (!(Overlap(mx1, my1, mx2, my2, marea, x1[j], y1[j], x2[j], y2[j], area[j], measure) <= threshold))
            alive[j] = 0;
        }
      }
  }
  return result;
}

}  // namespace

std::vector<int> SuppressedOrder(const std::vector<FACE_BOUNDINGBOX>& boxes, float threshold, OverlapMeasure measure) {
  if (boxes.empty()) return {};
  bool grid = threshold >= 0.0f && boxes.size() > 64;
  for (size_t i = 0; grid && i < boxes.size(); ++i) {
    const FACE_BOUNDINGBOX& b = boxes[i];
    const float a = (b.xmax - b.xmin + 1.0f) * (b.ymax - b.ymin + 1.0f);
    grid = std::isfinite(b.xmin) && std::isfinite(b.ymin) && std::isfinite(b.xmax) && std::isfinite(b.ymax) &&
           a > 0.0f && std::isfinite(a);
  }
  std::vector<float> scores(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) scores[i] = boxes[i].score;
  const std::vector<int> order = AscendingOrder(scores.data(), static_cast<int>(boxes.size()));
  return grid ? NmsGrid(boxes, order, threshold, measure) : NmsAllPairs(boxes, order, threshold, measure);
}

std::vector<FACE_BOUNDINGBOX> Suppress(const std::vector<FACE_BOUNDINGBOX>& boxes, float threshold,
                                       OverlapMeasure measure) {
  std::vector<FACE_BOUNDINGBOX> kept;
  for (int i : SuppressedOrder(boxes, threshold, measure)) kept.push_back(boxes[static_cast<size_t>(i)]);
  return kept;
}

}  // namespace zve
