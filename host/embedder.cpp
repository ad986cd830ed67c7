#include "host/embedder.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "host/files.h"
#include "mtcnn_zve.h"
#include "tensorflow/lite/interpreter.h"

namespace zvehost {

const Landmarks kAlignTemplate = {cv::Point2d(38.2946, 51.6963), cv::Point2d(73.5318, 51.5014),
                                  cv::Point2d(56.0252, 71.7366), cv::Point2d(41.5493, 92.3655),
                                  cv::Point2d(70.7299, 92.2041)};

bool similarityTransform(const Landmarks& from, const Landmarks& to, cv::Matx23d& m) {
  cv::Point2d fc(0, 0), tc(0, 0);
  for (int k = 0; k < kLandmarks; ++k) {
    fc += from[k];
    tc += to[k];
  }
  fc *= 1.0 / kLandmarks;
  tc *= 1.0 / kLandmarks;
  // With both point sets centred the least-squares a, b have closed forms.
  double spread = 0, dot = 0, cross = 0;
  for (int k = 0; k < kLandmarks; ++k) {
    const cv::Point2d p = from[k] - fc, q = to[k] - tc;
    spread += p.dot(p);
    dot += p.dot(q);
    cross += p.x * q.y - p.y * q.x;
  }
  if (!std::isfinite(spread) || !std::isfinite(dot) || !std::isfinite(cross) || !(spread > 1e-6)) return false;
  const double a = dot / spread, b = cross / spread;
  if (!(a * a + b * b > 1e-12)) return false;
  const double tx = tc.x - (a * fc.x - b * fc.y), ty = tc.y - (b * fc.x + a * fc.y);
  if (!std::isfinite(tx) || !std::isfinite(ty)) return false;
  m = cv::Matx23d(a, -b, tx, b, a, ty);
  return true;
}

struct Embedder::State {
  std::vector<std::unique_ptr<tflite::Interpreter>> interpreters;
};

Embedder::Embedder() : state_(new State) {
  std::vector<std::string> problems;
  requireFile(kEmbeddingModel, -1, problems);
  requireFile(kFcWeightFile, 128 * 256 * 4, problems);
  requireFile(kFcBiasFile, 128 * 4, problems);
  if (!problems.empty()) {
    throw HostError("embedding files missing or wrong in ./ruvo/:" + joinLines(problems) +
                    "\n(run in a working directory holding the ruvo/ folder that "
                    "scripts/make_networks.sh writes)");
  }
  state_->interpreters = lightencnn_ZVE_init();
  if (state_->interpreters.empty() || !state_->interpreters[0]) {
    throw HostError("the embedding network did not load");
  }
  tflite::Interpreter& net = *state_->interpreters[0];
  const TfLiteTensor* in = net.input_tensor(0);
  const TfLiteTensor* out = net.output_tensor(0);
  if (in == nullptr || in->type != kTfLiteUInt8 || in->dims == nullptr || in->dims->size != 4 ||
      in->dims->data[0] != 1 || in->dims->data[3] != 3 || in->dims->data[1] <= 0 || in->dims->data[2] <= 0) {
    throw HostError(std::string(kEmbeddingModel) + ": input is not a 1 x H x W x 3 8-bit image");
  }
  if (out == nullptr || out->type != kTfLiteFloat32 || out->bytes != 256 * sizeof(float)) {
    throw HostError(std::string(kEmbeddingModel) + ": output is not 256 floats");
  }
  height_ = in->dims->data[1];
  width_ = in->dims->data[2];
  if (in->bytes != static_cast<size_t>(width_) * height_ * 3) {
    throw HostError(std::string(kEmbeddingModel) + ": input byte size does not match its shape");
  }
}

Embedder::~Embedder() = default;

cv::Mat Embedder::alignFace(const cv::Mat& picture, const Face& face, const CropVariant& v) const {
  return alignedFace(picture, face, v, cv::Size(width_, height_));
}

cv::Mat Embedder::cropFace(const cv::Mat& picture, const cv::Rect2d& box, const CropVariant& v) const {
  return squareFace(picture, box, v, cv::Size(width_, height_));
}

cv::Mat alignedFace(const cv::Mat& picture, const Face& face, const CropVariant& v, const cv::Size& input) {
  const int width = input.width, height = input.height;
  // Template in the network's input size, then the variant applied about
  // the input's centre: scale > 1 shows more around the face, a shift moves
  // the content the other way, as a moved crop would.
  const double sx = width / 112.0, sy = height / 112.0;
  Landmarks target;
  for (int k = 0; k < kLandmarks; ++k) {
    const cv::Point2d c(width / 2.0, height / 2.0);
    const cv::Point2d t(kAlignTemplate[k].x * sx, kAlignTemplate[k].y * sy);
    target[k] = c + (t - c) * (1.0 / v.scale) - cv::Point2d(v.shiftX * width, v.shiftY * height);
  }
  cv::Matx23d m;
  // Usable landmarks give a face scale near the box's: the template's eyes
  // and mouth span about half the input, the box about all of it.
  const double side = std::max(face.box.width, face.box.height);
  const bool ok = similarityTransform(face.landmarks, target, m);
  const double zoom = ok ? std::hypot(m(0, 0), m(1, 0)) * side / width : 0.0;
  if (!ok || !(zoom > 0.4 && zoom < 2.5)) return squareFace(picture, face.box, v, input);
  // Shrinking a large face: bring the region it comes from down to about
  // the input's resolution with area averaging first, so the warp itself
  // neither skips pixels nor aliases.
  const double scale = std::hypot(m(0, 0), m(1, 0));
  cv::Mat source = picture;
  cv::Matx23d warp = m;
  if (scale < 0.75) {
    // The picture region that the input's square maps back from, with a margin.
    const double inv = 1.0 / scale;
    const cv::Point2d centre = [&] {
      const double a = m(0, 0), b = m(1, 0);
      const double u = width / 2.0 - m(0, 2), w = height / 2.0 - m(1, 2);
      return cv::Point2d((a * u + b * w) / (scale * scale), (-b * u + a * w) / (scale * scale));
    }();
    const double half = inv * std::max(width, height) * 0.75 + 2;
    const cv::Rect region =
        cv::Rect(static_cast<int>(std::floor(centre.x - half)), static_cast<int>(std::floor(centre.y - half)),
                 static_cast<int>(std::ceil(2 * half)), static_cast<int>(std::ceil(2 * half))) &
        cv::Rect(0, 0, picture.cols, picture.rows);
    if (region.area() > 0) {
      const int w = std::max(1, static_cast<int>(std::lround(region.width * scale)));
      const int h = std::max(1, static_cast<int>(std::lround(region.height * scale)));
      cv::resize(picture(region), source, cv::Size(w, h), 0, 0, cv::INTER_AREA);
      // Picture point p -> reduced point ((p - region.tl) * fx, fy); compose.
      const double fx = static_cast<double>(w) / region.width, fy = static_cast<double>(h) / region.height;
      const cv::Matx33d toReduced(fx, 0, -region.x * fx, 0, fy, -region.y * fy, 0, 0, 1);
      const cv::Matx33d full(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1);
      const cv::Matx33d composed = full * toReduced.inv();
      warp =
          cv::Matx23d(composed(0, 0), composed(0, 1), composed(0, 2), composed(1, 0), composed(1, 1), composed(1, 2));
    }
  }
  cv::Mat aligned;
  cv::warpAffine(source, aligned, cv::Mat(warp), cv::Size(width, height), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0, 0, 0));
  if (v.mirror) cv::flip(aligned, aligned, 1);
  cv::Mat rgb;
  cv::cvtColor(aligned, rgb, cv::COLOR_BGR2RGB);
  return rgb.isContinuous() ? rgb : rgb.clone();
}

cv::Mat squareFace(const cv::Mat& picture, const cv::Rect2d& box, const CropVariant& v, const cv::Size& input) {
  const int width = input.width, height = input.height;
  const double side = std::max(box.width, box.height) * v.scale;
  const double cx = box.x + box.width / 2.0 + v.shiftX * side;
  const double cy = box.y + box.height / 2.0 + v.shiftY * side;
  const int s = std::max(1, static_cast<int>(std::lround(side)));
  const int x0 = static_cast<int>(std::lround(cx - side / 2.0));
  const int y0 = static_cast<int>(std::lround(cy - side / 2.0));
  // Zero-filled square; the part inside the picture is copied in.
  cv::Mat square = cv::Mat::zeros(s, s, CV_8UC3);
  const cv::Rect inPicture = cv::Rect(x0, y0, s, s) & cv::Rect(0, 0, picture.cols, picture.rows);
  if (inPicture.area() > 0) {
    picture(inPicture).copyTo(square(cv::Rect(inPicture.x - x0, inPicture.y - y0, inPicture.width, inPicture.height)));
  }
  cv::Mat sized;
  cv::resize(square, sized, cv::Size(width, height), 0, 0, s > width ? cv::INTER_AREA : cv::INTER_LINEAR);
  if (v.mirror) cv::flip(sized, sized, 1);
  cv::Mat rgb;
  cv::cvtColor(sized, rgb, cv::COLOR_BGR2RGB);
  return rgb.isContinuous() ? rgb : rgb.clone();
}

Embedding Embedder::embed(const cv::Mat& rgbFace) {
  if (rgbFace.type() != CV_8UC3 || rgbFace.cols != width_ || rgbFace.rows != height_ || !rgbFace.isContinuous()) {
    throw HostError("internal: face crop does not match the embedding input");
  }
  float buffer[256] = {};
  ZVE_lightenedcnn_start(rgbFace, buffer, &state_->interpreters);
  std::array<float, 128> feature{};
  std::copy(buffer, buffer + 128, feature.begin());
  for (float x : feature) {
    if (!std::isfinite(x)) throw HostError("the embedding network gave a non-finite value");
  }
  return feature;
}

cv::Mat Embedder::crop(const cv::Mat& picture, const Face& face, CropMode mode, const CropVariant& v) const {
  return mode == CropMode::kAligned ? alignFace(picture, face, v) : cropFace(picture, face.box, v);
}

Embedding Embedder::embed(const cv::Mat& picture, const Face& face, CropMode mode, const CropVariant& v) {
  return embed(crop(picture, face, mode, v));
}

}  // namespace zvehost
