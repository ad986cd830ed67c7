// Detection cascade and embedding projection: the candidate-box machinery
// (proposal decoding, box geometry, non-maximum suppression, zero-fill crop),
// the CPU fully connected layer and their globals.
#include "mtcnn_zve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <numeric>

#include <opencv2/imgproc.hpp>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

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

namespace {

// Overlap of box j with the taken box m, exactly as the suppression test
// measures it (inclusive edges, single precision).
inline float Overlap(float mx1, float my1, float mx2, float my2, float marea, float x1, float y1, float x2, float y2,
                     float area, bool use_min) {
  const float xx1 = mx1 < x1 ? x1 : mx1;
  const float yy1 = my1 < y1 ? y1 : my1;
  const float xx2 = x2 < mx2 ? x2 : mx2;
  const float yy2 = y2 < my2 ? y2 : my2;
  float iw = xx2 - xx1 + 1.0f;
  float ih = yy2 - yy1 + 1.0f;
  iw = iw > 0.0f ? iw : 0.0f;
  ih = ih > 0.0f ? ih : 0.0f;
  const float inter = iw * ih;
  if (use_min) return inter / (area < marea ? area : marea);
  return inter / ((area + marea) - inter);
}

// Greedy suppression over every remaining box; works for any input.
std::vector<FACE_BOUNDINGBOX> NmsAllPairs(const std::vector<FACE_BOUNDINGBOX>& boxes, float threshold, bool use_min) {
  std::vector<FACE_BOUNDINGBOX> result;
  const size_t n = boxes.size();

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

// The same greedy suppression, visiting only boxes near the taken one. When
// the threshold is not negative and every box has finite corners and a
// positive finite area, a box that shares no pixel with the taken box has
// overlap exactly 0 and always survives; so only boxes whose corners come
// within a pixel or two need the test, and a grid of cells finds them. The
// boxes dropped, and therefore the result, are those of the all-pairs pass.
std::vector<FACE_BOUNDINGBOX> NmsGrid(const std::vector<FACE_BOUNDINGBOX>& boxes, const std::vector<int>& order,
                                      float threshold, bool use_min) {
  const size_t n = boxes.size();
  std::vector<float> x1(n), y1(n), x2(n), y2(n), area(n);
  double lox = INFINITY, loy = INFINITY, hix = -INFINITY, hiy = -INFINITY, maxw = 0, maxh = 0;
  for (size_t k = 0; k < n; ++k) {
    const FACE_BOUNDINGBOX& b = boxes[static_cast<size_t>(order[k])];
    x1[k] = b.xmin;
    y1[k] = b.ymin;
    x2[k] = b.xmax;
    y2[k] = b.ymax;
    area[k] = (b.xmax - b.xmin + 1.0f) * (b.ymax - b.ymin + 1.0f);
    lox = std::min(lox, double(b.xmin));
    loy = std::min(loy, double(b.ymin));
    hix = std::max(hix, double(b.xmin));
    hiy = std::max(hiy, double(b.ymin));
    maxw = std::max(maxw, double(b.xmax) - double(b.xmin));
    maxh = std::max(maxh, double(b.ymax) - double(b.ymin));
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
    for (size_t k = 0; k < n; ++k) members[static_cast<size_t>(fill[static_cast<size_t>(cellof[k])]++)] = static_cast<int>(k);
  }

  std::vector<unsigned char> alive(n, 1);
  std::vector<FACE_BOUNDINGBOX> result;
  for (size_t p = n; p-- > 0;) {
    if (!alive[p]) continue;
    alive[p] = 0;
    result.push_back(boxes[static_cast<size_t>(order[p])]);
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
          if (!(Overlap(mx1, my1, mx2, my2, marea, x1[j], y1[j], x2[j], y2[j], area[j], use_min) <= threshold))
            alive[j] = 0;
        }
      }
  }
  return result;
}

}  // namespace

std::vector<FACE_BOUNDINGBOX> NonMaximumSuppression(std::vector<FACE_BOUNDINGBOX> boxes, float threshold,
                                                    std::string method) {
  if (boxes.empty()) return {};
  const bool use_min = method == "MIN";
  bool grid = threshold >= 0.0f && boxes.size() > 64;
  for (size_t i = 0; grid && i < boxes.size(); ++i) {
    const FACE_BOUNDINGBOX& b = boxes[i];
    const float a = (b.xmax - b.xmin + 1.0f) * (b.ymax - b.ymin + 1.0f);
    grid = std::isfinite(b.xmin) && std::isfinite(b.ymin) && std::isfinite(b.xmax) && std::isfinite(b.ymax) &&
           a > 0.0f && std::isfinite(a);
  }
  if (!grid) return NmsAllPairs(boxes, threshold, use_min);
  std::vector<float> scores(boxes.size());
  for (size_t i = 0; i < boxes.size(); ++i) scores[i] = boxes[i].score;
  return NmsGrid(boxes, ArgSort(scores.data(), static_cast<int>(boxes.size())), threshold, use_min);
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

namespace {

const char* const kDetectionFiles[7] = {
    "/home/ubuntu/models/p1_det1.zve", "/home/ubuntu/models/p2_det1.zve", "/home/ubuntu/models/p3_det1.zve",
    "/home/ubuntu/models/p4_det1.zve", "/home/ubuntu/models/p5_det1.zve", "/home/ubuntu/models/r_det2.zve",
    "/home/ubuntu/models/o_det3.zve"};
const char* const kEmbeddingFile = "./ruvo/LightenedCNN_deploy_O1.zve";
const char* const kFcBiasFile = "./ruvo/fc_bias.bin";
const char* const kFcWeightFile = "./ruvo/fc_weight.bin";

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
constexpr int kMaxFaces = 1000;
constexpr int kRefineNet = 5;
constexpr int kOutputNet = 6;
// Largest map of the proposal stage (scale 0), the size of its probability
// buffer.
constexpr size_t kProbabilityBuffer = 139 * 187;
// A corner further than this from the origin cannot belong to a face of a
// 640 x 480 frame; such a candidate is skipped before its canvas (of the
// box's own size) is allocated.
constexpr float kMaxCorner = 4.0f * kFrameWidth;

// Map rows (height) and columns (width) of each proposal scale: a 12 x 12
// window at stride 2 over the frame resized by that scale. Scale 4 resizes
// to 26 x 20, which gives 8 columns and 5 rows.
struct MapSize {
  int height;
  int width;
};
constexpr MapSize kMapSizes[5] = {{139, 187}, {69, 93}, {33, 45}, {14, 21}, {5, 8}};

// Values of the outputs that the driver reads from the refinement and output
// networks.
constexpr size_t kStageOutputs[3] = {2, 4, 10};

// Every model built here, beside the interpreter built from it: the
// interpreter reads the model's data whenever it runs, so the model is
// released only once that interpreter is gone. Declared before
// all_interpreters so that it is destroyed after it.
struct LoadedModel {
  const tflite::Interpreter* interpreter;
  std::unique_ptr<tflite::FlatBufferModel> model;
};
std::vector<LoadedModel> gModels;

}  // namespace

std::vector<std::unique_ptr<tflite::Interpreter>> all_interpreters;

namespace {

// Describes the first way in which tensor `t` falls short of `count` float32
// values, or returns an empty string.
std::string ShortOfFloats(const TfLiteTensor* t, const char* what, size_t count) {
  if (t == nullptr) return std::string(what) + " is missing";
  if (t->type != kTfLiteFloat32) return std::string(what) + " is not float32";
  if (t->data.raw == nullptr) return std::string(what) + " has no data";
  if (t->bytes < count * sizeof(float))
    return std::string(what) + " holds " + std::to_string(t->bytes / sizeof(float)) + " floats, needs " +
           std::to_string(count);
  return std::string();
}

// Checks detection network `index` (0-4 proposal, 5 refinement, 6 output)
// against what the driver reads from it: input 0 float32 of shape
// [1, 3, W, H] and exactly 12 W H bytes, and enough float32 values in each
// output read. Returns what is wrong, or an empty string.
std::string DetectionContractError(tflite::Interpreter* net, int index) {
  if (net == nullptr) return "no interpreter";
  if (net->inputs().empty()) return "the network has no input";
  const TfLiteTensor* in = net->input_tensor(0);
  if (in == nullptr || in->type != kTfLiteFloat32 || in->dims == nullptr || in->dims->size != 4 ||
      in->dims->data[0] != 1 || in->dims->data[1] != 3 || in->dims->data[2] < 1 || in->dims->data[3] < 1)
    return "input 0 must be float32 of shape [1, 3, W, H]";
  const size_t values = 3 * static_cast<size_t>(in->dims->data[2]) * static_cast<size_t>(in->dims->data[3]);
  if (in->data.raw == nullptr || in->bytes != values * sizeof(float))
    return "input 0 does not hold its 1 x 3 x W x H floats";
  const size_t outputs = index <= 4 ? 2 : (index == kRefineNet ? 2 : 3);
  if (net->outputs().size() < outputs)
    return "the network has " + std::to_string(net->outputs().size()) + " outputs, needs " +
           std::to_string(outputs);
  for (size_t o = 0; o < outputs; ++o) {
    size_t need = kStageOutputs[o];
    if (index <= 4) {
      const size_t plane = static_cast<size_t>(kMapSizes[index].height) * static_cast<size_t>(kMapSizes[index].width);
      need = (o == 0 ? 2 : 4) * plane;
    }
    const std::string what = "output " + std::to_string(o);
    std::string err = ShortOfFloats(net->output_tensor(o), what.c_str(), need);
    if (!err.empty()) return err;
  }
  return std::string();
}

// The embedding network's contract: input 0 uint8, output 0 at least 256
// float32 values.
std::string EmbeddingContractError(tflite::Interpreter* net) {
  if (net == nullptr) return "no interpreter";
  if (net->inputs().empty()) return "the network has no input";
  const TfLiteTensor* in = net->input_tensor(0);
  if (in == nullptr || in->type != kTfLiteUInt8) return "input 0 is not uint8";
  if (in->bytes > 0 && in->data.raw == nullptr) return "input 0 has no data";
  if (net->outputs().empty()) return "the network has no output";
  return ShortOfFloats(net->output_tensor(0), "output 0", 256);
}

// Loads one network as the initialisation steps prescribe, ending the
// process on any failure. The model is kept in gModels beside the
// interpreter.
std::unique_ptr<tflite::Interpreter> LoadNetwork(const char* path) {
  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromFile(path, tflite::DefaultErrorReporter());
  if (!model) {
    std::cout << "\nFailed to mmap model " << "\n";
    std::exit(-1);
  }
  std::unique_ptr<tflite::Interpreter> interpreter;
  {
    // A fresh resolver per model, needed only while the interpreter is built.
    tflite::ops::builtin::BuiltinOpResolver resolver;
    tflite::InterpreterBuilder(*model, resolver)(&interpreter);
  }
  if (!interpreter) {
    std::cout << "Failed to construct interpreter\n";
    std::exit(-1);
  }
  if (interpreter->AllocateTensors() != kTfLiteOk) {
    std::cout << "Failed to allocate tensors!\n";
    std::exit(-1);
  }
  gModels.push_back(LoadedModel{interpreter.get(), std::move(model)});
  return interpreter;
}

// Truncates toward zero to an int, saturating at the int range; NaN gives 0.
int SaturatingInt(double v) {
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

bool CornersUsable(const FACE_BOUNDINGBOX& b) {
  for (float v : {b.xmin, b.ymin, b.xmax, b.ymax})
    if (!std::isfinite(v) || std::fabs(v) > kMaxCorner) return false;
  return true;
}

// The interpreter at `index`, with the bounds test of the vector's at().
tflite::Interpreter* NetworkAt(std::vector<std::unique_ptr<tflite::Interpreter>>* interpreters, size_t index) {
  static std::vector<std::unique_ptr<tflite::Interpreter>> none;
  std::vector<std::unique_ptr<tflite::Interpreter>>& list = interpreters != nullptr ? *interpreters : none;
  return list.at(index).get();
}

// Packs an 8-bit 3-channel image of exactly the network's W x H into its
// input 0 (three planes, each column by column, (byte - 127.5) / 128) and
// runs the network. A failed run is reported and the outputs are read as
// they are.
void PackAndRun(const cv::Mat& img, tflite::Interpreter* net) {
  TfLiteTensor* in = net->input_tensor(0);
  const int W = in->dims->data[2];
  const int H = in->dims->data[3];
  const size_t n = 3 * static_cast<size_t>(W) * static_cast<size_t>(H);
  // Every byte value packs to the same float: table it once per call.
  float table[256];
  for (int b = 0; b < 256; ++b) table[b] = static_cast<float>((b - 127.5) * 0.0078125);
  std::vector<float> values(n);
  std::vector<float> packed(n);
  const size_t row_bytes = 3 * static_cast<size_t>(W);
  for (int y = 0; y < H; ++y) {
    const unsigned char* src = img.ptr<unsigned char>(y);
    float* dst = values.data() + static_cast<size_t>(y) * row_bytes;
    for (size_t k = 0; k < row_bytes; ++k) dst[k] = table[src[k]];
  }
  SwapAxis0_2(values.data(), packed.data(), H, W, 3);
  std::memcpy(in->data.raw, packed.data(), std::min(in->bytes, n * sizeof(float)));
  if (net->Invoke() != kTfLiteOk) std::cout << "Failed to invoke tflite!\n";
}

// `img` resized to the network's input size with nearest-neighbour
// interpolation, or `img` itself when it already has that size.
cv::Mat ToInputSize(const cv::Mat& img, tflite::Interpreter* net) {
  const TfLiteTensor* in = net->input_tensor(0);
  const int W = in->dims->data[2];
  const int H = in->dims->data[3];
  if (img.cols == W && img.rows == H) return img;
  cv::Mat resized;
  cv::resize(img, resized, cv::Size(W, H), 0, 0, cv::INTER_NEAREST);
  return resized;
}

// Crops candidate `b` (whole-number corners) out of `rgb` with zero fill on
// a canvas of the box's size plus `extra` columns and rows. False, with
// nothing cropped, when the crop would break imageCropAndPaste's
// preconditions: a box with no pixel in the frame, or an inverted one.
bool CropCandidate(const cv::Mat& rgb, const FACE_BOUNDINGBOX& b, int extra, cv::Mat* canvas) {
  const pad_info pad = padding(b, kFrameWidth, kFrameHeight);
  const int srcX = static_cast<int>(pad.src_x);
  const int srcY = static_cast<int>(pad.src_y);
  const int dstX = static_cast<int>(pad.dst_x);
  const int dstY = static_cast<int>(pad.dst_y);
  const int cropWidth = static_cast<int>(pad.src_x_end - pad.src_x + 1.0f);
  const int cropHeight = static_cast<int>(pad.src_y_end - pad.src_y + 1.0f);
  const int canvasWidth = static_cast<int>(pad.box_w + static_cast<float>(extra));
  const int canvasHeight = static_cast<int>(pad.box_h + static_cast<float>(extra));
  if (cropWidth < 1 || cropHeight < 1 || srcX < 0 || srcY < 0 || srcX + cropWidth > rgb.cols ||
      srcY + cropHeight > rgb.rows || dstX < 0 || dstY < 0 || dstX + cropWidth > canvasWidth ||
      dstY + cropHeight > canvasHeight)
    return false;
  *canvas = imageCropAndPaste(rgb, srcX, srcY, dstX, dstY, cropWidth, cropHeight, canvasWidth, canvasHeight);
  return true;
}

// Face probability of a refinement or output run: two-class softmax of the
// logits (not a face, a face), single precision, no max subtraction.
float FaceProbability(tflite::Interpreter* net) {
  const float* logits = net->typed_output_tensor<float>(0);
  const float e0 = std::exp(logits[0]);
  const float e1 = std::exp(logits[1]);
  return e1 / (e1 + e0);
}

// Shows candidate `b` to `net` as both later stages do: corners truncated
// toward zero (stored back in `b`), cut out of `rgb` with zero fill on a
// canvas of the box's size plus `extra` columns and rows, resized, packed
// and run. Returns the face probability, or NaN (which fails every
// threshold) when the candidate cannot be cropped and is skipped.
float ShowCandidate(const cv::Mat& rgb, FACE_BOUNDINGBOX& b, int extra, tflite::Interpreter* net) {
  if (!CornersUsable(b)) return std::numeric_limits<float>::quiet_NaN();
  b.xmin = std::trunc(b.xmin);
  b.ymin = std::trunc(b.ymin);
  b.xmax = std::trunc(b.xmax);
  b.ymax = std::trunc(b.ymax);
  cv::Mat canvas;
  if (!CropCandidate(rgb, b, extra, &canvas)) return std::numeric_limits<float>::quiet_NaN();
  PackAndRun(ToInputSize(canvas, net), net);
  return FaceProbability(net);
}

}  // namespace

std::vector<std::unique_ptr<tflite::Interpreter>> mtcnn_ZVE_init() {
  std::vector<std::unique_ptr<tflite::Interpreter>> list;
  for (int i = 0; i < 7; ++i) {
    std::unique_ptr<tflite::Interpreter> net = LoadNetwork(kDetectionFiles[i]);
    const std::string err = DetectionContractError(net.get(), i);
    if (!err.empty()) {
      std::cout << kDetectionFiles[i] << ": " << err << "\n";
      std::exit(-1);
    }
    list.push_back(std::move(net));
  }
  return list;
}

void mtcnn_init() {
  std::vector<std::unique_ptr<tflite::Interpreter>> fresh = mtcnn_ZVE_init();
  std::vector<const tflite::Interpreter*> old;
  for (const auto& p : all_interpreters) old.push_back(p.get());
  // The new set goes in first; the old interpreters die with the
  // assignment, and only then their models.
  all_interpreters = std::move(fresh);
  gModels.erase(std::remove_if(gModels.begin(), gModels.end(),
                               [&old](const LoadedModel& m) {
                                 return std::find(old.begin(), old.end(), m.interpreter) != old.end();
                               }),
                gModels.end());
}

int mtcnn_run(unsigned char* frame, int* count, int (*boxes)[4]) {
  // The call's own result arrays, zero-filled.
  std::unique_ptr<int[][4]> rows(new int[kMaxFaces][4]());
  std::unique_ptr<int[][10]> marks(new int[kMaxFaces][10]());
  // Wraps the caller's memory; a null frame is refused here by the matrix
  // library's assertion, before anything is written.
  cv::Mat image(kFrameHeight, kFrameWidth, CV_8UC3, frame, 3 * kFrameWidth);
  int found = 0;
  ZVE_mtcnn_start(image, &found, rows.get(), &all_interpreters, marks.get());
  if (found > kMaxFaces) found = kMaxFaces;
  if (boxes == nullptr) found = 0;
  for (int i = 0; i < found; ++i)
    for (int k = 0; k < 4; ++k) boxes[i][k] = rows[i][k];
  if (count != nullptr) *count = found;
  return 0;
}

void mtcnn_destroy() {}

void ZVE_mtcnn_start(cv::Mat image, int* count, int (*boxes)[4],
                     std::vector<std::unique_ptr<tflite::Interpreter>>* interpreters, int (*landmarks)[10]) {
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  const float thresholds[3] = {0.6f, 0.7f, 0.7f};
  float scales[5];
  for (int i = 0; i < 5; ++i)
    scales[i] = static_cast<float>(std::pow(static_cast<double>(0.509f), i) * static_cast<double>(0.6f));

  // Proposal stage: one network per pyramid scale.
  std::vector<FACE_BOUNDINGBOX> merged;
  for (int s = 0; s < 5; ++s) {
    tflite::Interpreter* net = NetworkAt(interpreters, static_cast<size_t>(s));
    const std::string err = DetectionContractError(net, s);
    if (!err.empty()) {
      std::cout << "Detection network " << s << ": " << err << "\n";
      continue;
    }
    PackAndRun(ToInputSize(rgb, net), net);
    const int h = kMapSizes[s].height;
    const int w = kMapSizes[s].width;
    std::vector<float> probability(kProbabilityBuffer);
    post(net->typed_output_tensor<float>(0), 2 * h * w, probability.data());
    const std::vector<FACE_BOUNDINGBOX> found =
        generateBoundingBox(output_info{h, w, probability.data()},
                            output_info{h, w, net->typed_output_tensor<float>(1)}, scales[s], thresholds[0]);
    if (found.empty()) continue;
    const std::vector<FACE_BOUNDINGBOX> kept = NonMaximumSuppression(found, 0.5f, "Union");
    merged.insert(merged.end(), kept.begin(), kept.end());
  }
  const std::vector<FACE_BOUNDINGBOX> proposals = NonMaximumSuppression(merged, 0.7f, "UNION");

  // Refinement stage.
  tflite::Interpreter* refine = NetworkAt(interpreters, kRefineNet);
  const std::string refine_err = DetectionContractError(refine, kRefineNet);
  std::vector<FACE_BOUNDINGBOX> survivors;
  if (!refine_err.empty() && !proposals.empty())
    std::cout << "Detection network " << kRefineNet << ": " << refine_err << "\n";
  for (size_t i = 0; i < proposals.size() && refine_err.empty(); ++i) {
    // Finish the proposal: its own offsets with the width and height taken
    // without + 1 (unlike bbreg), squared, corners truncated.
    FACE_BOUNDINGBOX b = proposals[i];
    const float w = b.xmax - b.xmin;
    const float h = b.ymax - b.ymin;
    const FACE_BOUNDINGBOX in = b;
    b.xmin = in.xmin + in.dxmin * w;
    b.ymin = in.ymin + in.dymin * h;
    b.xmax = in.xmax + in.dxmax * w;
    b.ymax = in.ymax + in.dymax * h;
    b = rerec(b);
    // The refinement canvas is one column and one row larger than the box:
    // the stage has always fed the network that shape.
    const float p = ShowCandidate(rgb, b, 1, refine);
    if (!(p > thresholds[1])) continue;
    const float* offsets = refine->typed_output_tensor<float>(1);
    b.score = p;
    b.dxmin = offsets[0];
    b.dymin = offsets[1];
    b.dxmax = offsets[2];
    b.dymax = offsets[3];
    survivors.push_back(b);
  }
  std::vector<FACE_BOUNDINGBOX> refined = NonMaximumSuppression(survivors, 0.7f, "UNION");
  for (FACE_BOUNDINGBOX& b : refined) b = rerec(bbreg(b));

  // Output stage.
  tflite::Interpreter* output = NetworkAt(interpreters, kOutputNet);
  const std::string output_err = DetectionContractError(output, kOutputNet);
  std::vector<FACE_BOUNDINGBOX> outputs;
  if (!output_err.empty() && !refined.empty())
    std::cout << "Detection network " << kOutputNet << ": " << output_err << "\n";
  for (size_t i = 0; i < refined.size() && output_err.empty(); ++i) {
    FACE_BOUNDINGBOX b = refined[i];
    const float p = ShowCandidate(rgb, b, 0, output);
    if (!(p > thresholds[2])) continue;
    const float* offsets = output->typed_output_tensor<float>(1);
    const float* points = output->typed_output_tensor<float>(2);
    b.score = p;
    b.dxmin = offsets[0];
    b.dymin = offsets[1];
    b.dxmax = offsets[2];
    b.dymax = offsets[3];
    for (int k = 0; k < 10; ++k) b.landmark[k] = points[k];
    outputs.push_back(bbreg(b));
  }
  const std::vector<FACE_BOUNDINGBOX> final_boxes = NonMaximumSuppression(outputs, 0.7f, "MIN");

  // Results: the first 1000 faces in descending score.
  const int n = static_cast<int>(std::min(final_boxes.size(), static_cast<size_t>(kMaxFaces)));
  const int written = boxes != nullptr ? n : 0;
  for (int i = 0; i < written; ++i) {
    const FACE_BOUNDINGBOX& b = final_boxes[static_cast<size_t>(i)];
    boxes[i][0] = SaturatingInt(b.xmin);
    boxes[i][1] = SaturatingInt(b.ymin);
    boxes[i][2] = SaturatingInt(b.xmax);
    boxes[i][3] = SaturatingInt(b.ymax);
    if (landmarks != nullptr)
      for (int k = 0; k < 10; ++k) landmarks[i][k] = SaturatingInt(static_cast<double>(b.landmark[k]) * 100000.0);
  }
  if (count != nullptr) *count = written;
}

std::vector<std::unique_ptr<tflite::Interpreter>> lightencnn_ZVE_init() {
  std::vector<std::unique_ptr<tflite::Interpreter>> set;
  std::unique_ptr<tflite::Interpreter> net = LoadNetwork(kEmbeddingFile);
  const std::string err = EmbeddingContractError(net.get());
  if (!err.empty()) {
    std::cout << kEmbeddingFile << ": " << err << "\n";
    std::exit(-1);
  }
  set.push_back(std::move(net));

  // The projection must never run on parameters that were not read: a
  // missing or short file ends the process like the other failures.
  auto read_params = [](const char* path, const char* name, size_t count) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
      std::cout << "Fully connected " << name << " open failed" << "\n";
      std::exit(-1);
    }
    float* data = static_cast<float*>(std::malloc(count * sizeof(float)));
    if (data == nullptr) {
      std::fclose(f);
      std::cout << "Fully connected " << name << " allocation failed" << "\n";
      std::exit(-1);
    }
    const size_t got = std::fread(data, 1, count * sizeof(float), f);
    std::fclose(f);
    if (got != count * sizeof(float)) {
      std::free(data);
      std::cout << "Fully connected " << name << " read failed: " << path << " holds " << got << " of "
                << count * sizeof(float) << " bytes" << "\n";
      std::exit(-1);
    }
    return data;
  };
  // A later initialisation reads into new buffers; the earlier ones are
  // never released (a host may still hold them) but stay reachable from a
  // holder that is never destroyed.
  static std::vector<float*>* retired = new std::vector<float*>();
  float* bias = read_params(kFcBiasFile, "bias", 128);
  float* weight = read_params(kFcWeightFile, "weight", 32768);
  for (float* old : {fc_bias_data, fc_weight_data})
    if (old != nullptr) retired->push_back(old);
  fc_bias_data = bias;
  fc_weight_data = weight;
  return set;
}

void ZVE_lightenedcnn_start(cv::Mat face, float* features,
                            std::vector<std::unique_ptr<tflite::Interpreter>>* interpreters) {
  tflite::Interpreter* net = NetworkAt(interpreters, 0);
  const std::string err = EmbeddingContractError(net);
  if (!err.empty()) {
    std::cout << "Embedding network: " << err << "\n";
    return;
  }
  TfLiteTensor* in = net->input_tensor(0);
  const size_t have = face.total() * face.elemSize();
  if (face.depth() != CV_8U || have != in->bytes) {
    std::cout << "Face image of " << have << " bytes (" << (face.depth() == CV_8U ? "8-bit" : "not 8-bit")
              << ") does not fit the embedding input of " << in->bytes << " bytes" << "\n";
    return;
  }
  if (features == nullptr) return;
  if (face.isContinuous()) {
    std::memcpy(in->data.raw, face.data, in->bytes);
  } else {
    // A region of a larger image: its rows, one after the other.
    const size_t row = static_cast<size_t>(face.cols) * face.elemSize();
    for (int y = 0; y < face.rows; ++y) std::memcpy(in->data.uint8 + y * row, face.ptr<unsigned char>(y), row);
  }
  if (net->Invoke() != kTfLiteOk) std::cout << "Failed to invoke tflite!\n";
  std::memcpy(features, net->typed_output_tensor<float>(0), 256 * sizeof(float));
  getFullyConnectedResult(features, fc_weight_data, fc_bias_data);
}
