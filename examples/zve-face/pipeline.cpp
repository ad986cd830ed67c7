#include "pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "lightened_zve.h"
#include "mtcnn_zve.h"
#include "tensorflow/lite/interpreter.h"

namespace zvehost {

const char* const kDetectionModels[7] = {
    "/home/ubuntu/models/p1_det1.zve", "/home/ubuntu/models/p2_det1.zve",
    "/home/ubuntu/models/p3_det1.zve", "/home/ubuntu/models/p4_det1.zve",
    "/home/ubuntu/models/p5_det1.zve", "/home/ubuntu/models/r_det2.zve",
    "/home/ubuntu/models/o_det3.zve"};
const char* const kEmbeddingModel = "./ruvo/LightenedCNN_deploy_O1.zve";
const char* const kFcWeightFile = "./ruvo/fc_weight.bin";
const char* const kFcBiasFile = "./ruvo/fc_bias.bin";
const char* const kDataDir = "./ruvo/omz_data";
const char* const kSvmModel = "./ruvo/omz_data/svm_net.yaml";
const char* const kLabelLog = "./ruvo/omz_data/svm_labels.txt";
const char* const kFeatureFile = "./ruvo/omz_data/face_features.txt";
const char* const kNamesFile = "./ruvo/omz_data/names.txt";

namespace {

// Size of a readable regular file, or -1 with why in `why`.
long long readableFileSize(const std::string& path, std::string& why) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return -1;
  }
  if (access(path.c_str(), R_OK) != 0) {
    why = std::strerror(errno);
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

void requireFile(const std::string& path, long long exactSize, std::vector<std::string>& problems) {
  std::string why;
  const long long size = readableFileSize(path, why);
  if (size < 0) {
    problems.push_back(path + " (" + why + ")");
  } else if (exactSize >= 0 && size != exactSize) {
    problems.push_back(path + " (" + std::to_string(size) + " bytes, expected " +
                       std::to_string(exactSize) + ")");
  } else if (size == 0) {
    problems.push_back(path + " (empty)");
  }
}

std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += "\n  " + s;
  return out;
}

}  // namespace

cv::Mat loadPicture(const std::string& path) {
  std::string why;
  const long long size = readableFileSize(path, why);
  if (size < 0) throw HostError(path + ": cannot read the picture: " + why);
  if (size == 0) throw HostError(path + ": not an image (the file is empty)");
  cv::Mat picture;
  try {
    picture = cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    throw HostError(path + ": not an image OpenCV can read (" + e.what() + ")");
  }
  if (picture.empty()) throw HostError(path + ": not an image (OpenCV cannot decode it)");
  if (picture.type() != CV_8UC3) throw HostError(path + ": unexpected pixel format after decoding");
  return picture;
}

Letterbox letterbox(const cv::Mat& picture) {
  Letterbox lb;
  lb.scale = std::min(static_cast<double>(kFrameWidth) / picture.cols,
                      static_cast<double>(kFrameHeight) / picture.rows);
  const int w = std::clamp(static_cast<int>(std::lround(picture.cols * lb.scale)), 1, kFrameWidth);
  const int h = std::clamp(static_cast<int>(std::lround(picture.rows * lb.scale)), 1, kFrameHeight);
  lb.offsetX = (kFrameWidth - w) / 2;
  lb.offsetY = (kFrameHeight - h) / 2;
  lb.frame = cv::Mat::zeros(kFrameHeight, kFrameWidth, CV_8UC3);
  cv::Mat scaled;
  cv::resize(picture, scaled, cv::Size(w, h), 0, 0, lb.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  scaled.copyTo(lb.frame(cv::Rect(lb.offsetX, lb.offsetY, w, h)));
  return lb;
}

Detector::Detector() {
  std::vector<std::string> problems;
  for (const char* path : kDetectionModels) requireFile(path, -1, problems);
  if (!problems.empty()) {
    throw HostError("detection networks missing:" + joinLines(problems) +
                    "\n(scripts/make_networks.sh installs them)");
  }
  mtcnn_init();
}

Landmarks landmarksInFrame(const int box[4], const int raw[10]) {
  const double side = std::max(box[2] - box[0], box[3] - box[1]) + 1.0;
  const double x0 = (box[0] + box[2]) / 2.0 - side / 2.0;
  const double y0 = (box[1] + box[3]) / 2.0 - side / 2.0;
  Landmarks points;
  for (int k = 0; k < kLandmarks; ++k) {
    points[k] = cv::Point2d(x0 + raw[k] / 100000.0 * side, y0 + raw[k + kLandmarks] / 100000.0 * side);
  }
  return points;
}

std::vector<Face> Detector::detect(const cv::Mat& picture) {
  Letterbox lb = letterbox(picture);
  // What mtcnn_run does with its frame, plus the landmark rows it drops.
  auto rows = std::make_unique<int[][4]>(1000);
  auto marks = std::make_unique<int[][10]>(1000);
  int count = 0;
  ZVE_mtcnn_start(lb.frame, &count, rows.get(), &all_interpreters, marks.get());
  count = std::clamp(count, 0, 1000);
  std::vector<Face> faces;
  faces.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Face f;
    std::copy(rows[i], rows[i] + 4, f.frameBox.begin());
    const double l = (rows[i][0] - lb.offsetX) / lb.scale;
    const double t = (rows[i][1] - lb.offsetY) / lb.scale;
    const double r = (rows[i][2] - lb.offsetX) / lb.scale;
    const double b = (rows[i][3] - lb.offsetY) / lb.scale;
    if (!(r > l) || !(b > t)) continue;  // degenerate row: nothing to show or crop
    f.box = cv::Rect2d(l, t, r - l, b - t);
    const Landmarks inFrame = landmarksInFrame(rows[i], marks[i]);
    for (int k = 0; k < kLandmarks; ++k) {
      f.landmarks[k] = cv::Point2d((inFrame[k].x - lb.offsetX) / lb.scale, (inFrame[k].y - lb.offsetY) / lb.scale);
    }
    faces.push_back(f);
  }
  return faces;
}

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
  // Template in the network's input size, then the variant applied about
  // the input's centre: scale > 1 shows more around the face, a shift moves
  // the content the other way, as a moved crop would.
  const double sx = width_ / 112.0, sy = height_ / 112.0;
  Landmarks target;
  for (int k = 0; k < kLandmarks; ++k) {
    const cv::Point2d c(width_ / 2.0, height_ / 2.0);
    const cv::Point2d t(kAlignTemplate[k].x * sx, kAlignTemplate[k].y * sy);
    target[k] = c + (t - c) * (1.0 / v.scale) - cv::Point2d(v.shiftX * width_, v.shiftY * height_);
  }
  cv::Matx23d m;
  // Usable landmarks give a face scale near the box's: the template's eyes
  // and mouth span about half the input, the box about all of it.
  const double side = std::max(face.box.width, face.box.height);
  const bool ok = similarityTransform(face.landmarks, target, m);
  const double zoom = ok ? std::hypot(m(0, 0), m(1, 0)) * side / width_ : 0.0;
  if (!ok || !(zoom > 0.4 && zoom < 2.5)) return cropFace(picture, face.box, v);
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
      const double u = width_ / 2.0 - m(0, 2), w = height_ / 2.0 - m(1, 2);
      return cv::Point2d((a * u + b * w) / (scale * scale), (-b * u + a * w) / (scale * scale));
    }();
    const double half = inv * std::max(width_, height_) * 0.75 + 2;
    const cv::Rect region = cv::Rect(static_cast<int>(std::floor(centre.x - half)),
                                     static_cast<int>(std::floor(centre.y - half)),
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
      warp = cv::Matx23d(composed(0, 0), composed(0, 1), composed(0, 2), composed(1, 0), composed(1, 1),
                         composed(1, 2));
    }
  }
  cv::Mat aligned;
  cv::warpAffine(source, aligned, cv::Mat(warp), cv::Size(width_, height_), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
  if (v.mirror) cv::flip(aligned, aligned, 1);
  cv::Mat rgb;
  cv::cvtColor(aligned, rgb, cv::COLOR_BGR2RGB);
  return rgb.isContinuous() ? rgb : rgb.clone();
}

cv::Mat Embedder::cropFace(const cv::Mat& picture, const cv::Rect2d& box, const CropVariant& v) const {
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
    picture(inPicture).copyTo(square(cv::Rect(inPicture.x - x0, inPicture.y - y0, inPicture.width,
                                              inPicture.height)));
  }
  cv::Mat sized;
  cv::resize(square, sized, cv::Size(width_, height_), 0, 0,
             s > width_ ? cv::INTER_AREA : cv::INTER_LINEAR);
  if (v.mirror) cv::flip(sized, sized, 1);
  cv::Mat rgb;
  cv::cvtColor(sized, rgb, cv::COLOR_BGR2RGB);
  return rgb.isContinuous() ? rgb : rgb.clone();
}

std::array<float, 128> Embedder::embed(const cv::Mat& rgbFace) {
  if (rgbFace.type() != CV_8UC3 || rgbFace.cols != width_ || rgbFace.rows != height_ ||
      !rgbFace.isContinuous()) {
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

std::vector<std::pair<int, std::string>> readNames() {
  std::vector<std::pair<int, std::string>> names;
  std::ifstream in(kNamesFile);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int label = 0;
    if (!(fields >> label)) continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name.empty()) continue;
    names.emplace_back(label, name);
  }
  return names;
}

void writeNames(const std::vector<std::pair<int, std::string>>& names) {
  const std::string tmp = std::string(kNamesFile) + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [label, name] : names) out << label << ' ' << name << '\n';
    out.flush();
    if (!out) throw HostError(tmp + ": cannot write the names file");
  }
  if (std::rename(tmp.c_str(), kNamesFile) != 0) {
    throw HostError(std::string(kNamesFile) + ": cannot replace the names file: " + std::strerror(errno));
  }
}

std::string nameOf(const std::vector<std::pair<int, std::string>>& names, int label) {
  for (const auto& [l, n] : names) {
    if (l == label) return n;
  }
  return "label " + std::to_string(label);
}

void ensureDataDir() {
  for (const char* dir : {"./ruvo", kDataDir}) {
    struct stat st {};
    if (stat(dir, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw HostError(std::string(dir) + " exists but is not a folder");
      continue;
    }
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      throw HostError(std::string("cannot create ") + dir + ": " + std::strerror(errno));
    }
  }
}

}  // namespace zvehost
