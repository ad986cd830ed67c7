// Detection cascade and embedding projection: the candidate-box machinery
// (proposal decoding, box geometry, non-maximum suppression, zero-fill crop),
// the CPU fully connected layer and their globals.
#include "mtcnn_zve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

// Globals, built in this order at load and destroyed in reverse at unload.
cv::Mat mWeight(128, 256, CV_32F);
cv::Mat mBias(128, 1, CV_32F);
float* fc_weight_data = nullptr;
float* fc_bias_data = nullptr;
int64_t virt_addr = 0;

namespace {
// Set once the raw parameters have been copied into mWeight and mBias; the
// matrices are fixed from then on for the life of the process.
int gInitFC = 0;
}  // namespace

// ---------------------------------------------------------------------------
// Proposal output decoding

void post(float* in, int n, float* out) {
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

void SwapAxis0_2(float* in, float* out, int d0, int d1, int d2) {
  if (in == nullptr || out == nullptr || d0 <= 0 || d1 <= 0 || d2 <= 0) return;
  const size_t s0 = static_cast<size_t>(d0), s1 = static_cast<size_t>(d1), s2 = static_cast<size_t>(d2);
  for (size_t i = 0; i < s0; ++i) {
    for (size_t j = 0; j < s1; ++j) {
      const float* src = in + (i * s1 + j) * s2;
      float* dst = out + j * s0 + i;
      for (size_t k = 0; k < s2; ++k) dst[k * s0 * s1] = src[k];
    }
  }
}

std::vector<FACE_BOUNDINGBOX> generateBoundingBox(output_info score, output_info reg, float scale,
                                                  float threshold) {
  std::vector<FACE_BOUNDINGBOX> boxes;
  const int H = score.height, W = score.width;
  if (H <= 0 || W <= 0 || score.data == nullptr || reg.data == nullptr || reg.height != H ||
      reg.width != W)
    return boxes;
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);

  std::vector<score_info> kept;
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      const size_t at = static_cast<size_t>(c) * static_cast<size_t>(H) + static_cast<size_t>(r);
      const float p = score.data[at];
      if (!(p >= threshold)) continue;
      kept.push_back({r, c, p, reg.data[at], reg.data[plane + at], reg.data[2 * plane + at],
                      reg.data[3 * plane + at]});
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

// ---------------------------------------------------------------------------
// Box geometry

FACE_BOUNDINGBOX bbreg(FACE_BOUNDINGBOX box) {
  const float w = box.xmax - box.xmin + 1.0f;
  const float h = box.ymax - box.ymin + 1.0f;
  FACE_BOUNDINGBOX out = box;
  out.xmin = box.xmin + box.dxmin * w;
  out.ymin = box.ymin + box.dymin * h;
  out.xmax = box.xmax + box.dxmax * w;
  out.ymax = box.ymax + box.dymax * h;
  return out;
}

FACE_BOUNDINGBOX rerec(FACE_BOUNDINGBOX box) {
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

pad_info padding(FACE_BOUNDINGBOX box, int w, int h) {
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
  return pad_info{zero_based(sx),  zero_based(sy),  zero_based(dx), zero_based(dy), zero_based(edx),
                  zero_based(edy), zero_based(ex),  zero_based(ey), box_w,          box_h};
}

// ---------------------------------------------------------------------------
// Non-maximum suppression

std::vector<int> ArgSort(float* values, int n) {
  std::vector<int> idx;
  if (values == nullptr || n <= 0) return idx;
  idx.resize(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [values](int a, int b) { return values[a] < values[b]; });
  return idx;
}

std::vector<FACE_BOUNDINGBOX> NonMaximumSuppression(std::vector<FACE_BOUNDINGBOX> boxes, float threshold,
                                                    std::string method) {
  std::vector<FACE_BOUNDINGBOX> result;
  const size_t n = boxes.size();
  if (n == 0) return result;
  const bool use_min = method == "MIN";

  std::vector<float> scores(n);
  for (size_t i = 0; i < n; ++i) scores[i] = boxes[i].score;
  const std::vector<int> order = ArgSort(scores.data(), static_cast<int>(n));

  // Parallel arrays in ascending score order: the best box left is always
  // the last one, and each pass compacts the survivors in place, keeping
  // their relative order.
  std::vector<float> x1(n), y1(n), x2(n), y2(n), area(n);
  std::vector<int> id(n);
  std::vector<unsigned char> keep(n);
  for (size_t k = 0; k < n; ++k) {
    const FACE_BOUNDINGBOX& b = boxes[static_cast<size_t>(order[k])];
    x1[k] = b.xmin;
    y1[k] = b.ymin;
    x2[k] = b.xmax;
    y2[k] = b.ymax;
    area[k] = (b.xmax - b.xmin + 1.0f) * (b.ymax - b.ymin + 1.0f);
    id[k] = order[k];
  }

  size_t count = n;
  while (count > 0) {
    const size_t m = count - 1;
    result.push_back(boxes[static_cast<size_t>(id[m])]);
    count = m;
    if (count == 0) break;
    const float mx1 = x1[m], my1 = y1[m], mx2 = x2[m], my2 = y2[m], marea = area[m];
    float* px1 = x1.data();
    float* py1 = y1.data();
    float* px2 = x2.data();
    float* py2 = y2.data();
    float* parea = area.data();
    unsigned char* pk = keep.data();
    // Overlap of every remaining box with the taken one, without branches
    // so that the loop vectorises; a NaN overlap fails the test and drops.
    if (use_min) {
      for (size_t j = 0; j < count; ++j) {
        const float xx1 = mx1 < px1[j] ? px1[j] : mx1;
        const float yy1 = my1 < py1[j] ? py1[j] : my1;
        const float xx2 = px2[j] < mx2 ? px2[j] : mx2;
        const float yy2 = py2[j] < my2 ? py2[j] : my2;
        float iw = xx2 - xx1 + 1.0f;
        float ih = yy2 - yy1 + 1.0f;
        iw = iw > 0.0f ? iw : 0.0f;
        ih = ih > 0.0f ? ih : 0.0f;
        const float inter = iw * ih;
        const float smaller = parea[j] < marea ? parea[j] : marea;
        pk[j] = inter / smaller <= threshold;
      }
    } else {
      for (size_t j = 0; j < count; ++j) {
        const float xx1 = mx1 < px1[j] ? px1[j] : mx1;
        const float yy1 = my1 < py1[j] ? py1[j] : my1;
        const float xx2 = px2[j] < mx2 ? px2[j] : mx2;
        const float yy2 = py2[j] < my2 ? py2[j] : my2;
        float iw = xx2 - xx1 + 1.0f;
        float ih = yy2 - yy1 + 1.0f;
        iw = iw > 0.0f ? iw : 0.0f;
        ih = ih > 0.0f ? ih : 0.0f;
        const float inter = iw * ih;
        pk[j] = inter / ((parea[j] + marea) - inter) <= threshold;
      }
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

// ---------------------------------------------------------------------------
// Crop with zero fill

cv::Mat imageCropAndPaste(cv::Mat image, int srcX, int srcY, int dstX, int dstY, int cropWidth,
                          int cropHeight, int canvasWidth, int canvasHeight) {
  if (canvasWidth <= 0 || canvasHeight <= 0) return cv::Mat();
  cv::Mat canvas = cv::Mat::zeros(canvasHeight, canvasWidth, CV_8UC3);
  if (image.empty() || image.type() != CV_8UC3 || image.dims != 2) return canvas;

  // Clip the rectangle to both images at once, shifting source and
  // destination together so that every pasted pixel still lands where it
  // would without clipping. 64-bit arithmetic: the arguments are untested.
  int64_t sx = srcX, sy = srcY, dx = dstX, dy = dstY, cw = cropWidth, ch = cropHeight;
  auto clip_start = [](int64_t& a, int64_t& b, int64_t& len) {
    const int64_t cut = std::max<int64_t>({0, -a, -b});
    a += cut;
    b += cut;
    len -= cut;
  };
  clip_start(sx, dx, cw);
  clip_start(sy, dy, ch);
  cw = std::min({cw, static_cast<int64_t>(image.cols) - sx, static_cast<int64_t>(canvasWidth) - dx});
  ch = std::min({ch, static_cast<int64_t>(image.rows) - sy, static_cast<int64_t>(canvasHeight) - dy});
  if (cw <= 0 || ch <= 0) return canvas;

  const cv::Rect src(static_cast<int>(sx), static_cast<int>(sy), static_cast<int>(cw), static_cast<int>(ch));
  const cv::Rect dst(static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(cw), static_cast<int>(ch));
  cv::Mat target = canvas(dst);
  image(src).copyTo(target);
  return canvas;
}

// ---------------------------------------------------------------------------
// Fully connected projection

void getFullyConnectedResult(float* features, float* weights, float* bias) {
  if (features == nullptr) return;
  if (gInitFC == 0) {
    if (weights == nullptr || bias == nullptr) return;
    // create() is a no-op for the load-time shapes; it only matters if a
    // host replaced the exported matrices.
    mWeight.create(128, 256, CV_32F);
    mBias.create(128, 1, CV_32F);
    for (int i = 0; i < 128; ++i) std::memcpy(mWeight.ptr<float>(i), weights + 256 * i, 256 * sizeof(float));
    for (int i = 0; i < 128; ++i) mBias.at<float>(i, 0) = bias[i];
    gInitFC = 1;
  }
  cv::Mat x(256, 1, CV_32F);
  cv::Mat y(128, 1, CV_32F);
  std::memcpy(x.ptr<float>(), features, 256 * sizeof(float));
  // Not guarded against zero: an all-zero input scales by 1/0 and yields NaN.
  const float norm = static_cast<float>(cv::norm(x, cv::NORM_L2));
  x = x * (1.0 / norm);
  y = mWeight * x + mBias;
  std::memcpy(features, y.ptr<float>(), 128 * sizeof(float));
}

// ---------------------------------------------------------------------------
// Detection and embedding networks
