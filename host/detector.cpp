#include "host/detector.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include <iostream>
#include <sstream>

#include "cascade/candidate.h"
#include "cascade/cascade.h"
#include "geometry/box_geometry.h"
#include "host/files.h"
#include "mtcnn_zve.h"
#include "stage_sharing.h"
#include "suppression/overlap.h"
#include "networks/contracts.h"
#include "networks/network_set.h"

namespace zvehost {

Detector::Detector() {
  std::vector<std::string> problems;
  for (const char* path : kDetectionModels) requireFile(path, -1, problems);
  if (!problems.empty()) {
    throw HostError("detection networks missing:" + joinLines(problems) + "\n(scripts/make_networks.sh installs them)");
  }
  mtcnn_init();
}

// The raw values are hundred-thousandths of the side of a square on the box's centre, five x
// values and then five y values. For the box 10, 20, 49, 39 the side is 39 + 1 = 40 and the square
// starts at (9.5, 9.5), so a raw x of 50000 lands at 9.5 + 0.5 * 40 = 29.5.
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

std::array<int, 4> clippedBox(const cv::Rect2d& box, const cv::Mat& picture) {
  // Without a picture there is nothing to clip to: the box rounded.
  auto clampi = [&picture](double v, int hi) {
    const int whole = static_cast<int>(std::lround(v));
    return picture.empty() ? whole : std::clamp(whole, 0, hi);
  };
  return {clampi(box.x, picture.cols - 1), clampi(box.y, picture.rows - 1), clampi(box.x + box.width, picture.cols - 1),
          clampi(box.y + box.height, picture.rows - 1)};
}

// The fractions are relative to the square the network was shown, with inclusive edges: xmin 10
// and xmax 49 make a width of 40, so 0.5 gives x = 30. Values are collected in p first, so one
// non-finite value leaves points untouched.
bool landmarksOfSquare(const FACE_BOUNDINGBOX& shown, const float* fractions, Landmarks& points) {
  const double w = shown.xmax - shown.xmin + 1.0, h = shown.ymax - shown.ymin + 1.0;
  Landmarks p;
  for (int k = 0; k < kLandmarks; ++k) {
    if (!std::isfinite(fractions[k]) || !std::isfinite(fractions[k + kLandmarks])) return false;
    p[k] = cv::Point2d(shown.xmin + fractions[k] * w, shown.ymin + fractions[k + kLandmarks] * h);
  }
  points = p;
  return true;
}

namespace {

// A face whose corners tl, br (frame pixels) and landmarks come back through
// lb; row is what frameBox keeps. False, with face untouched, for a box with
// no width or height.
bool mapFace(const Letterbox& lb, cv::Point2d tl, cv::Point2d br, const int row[4], const Landmarks& inFrame,
             Face& face) {
  tl = lb.toPicture(tl);
  br = lb.toPicture(br);
  if (!(br.x > tl.x) || !(br.y > tl.y)) return false;
  std::copy(row, row + 4, face.frameBox.begin());
  face.box = cv::Rect2d(tl.x, tl.y, br.x - tl.x, br.y - tl.y);
  for (int k = 0; k < kLandmarks; ++k) face.landmarks[k] = lb.toPicture(inFrame[k]);
  return true;
}

}  // namespace

bool faceInPicture(const Letterbox& lb, const int row[4], const Landmarks& inFrame, Face& face) {
  return mapFace(lb, cv::Point2d(row[0], row[1]), cv::Point2d(row[2], row[3]), row, inFrame, face);
}

bool cascadeFace(const Letterbox& lb, const FACE_BOUNDINGBOX& found, const Landmarks& inFrame, Face& face) {
  int row[1][4];
  int count = 0;
  zve::WriteFaceRows({found}, &count, row, nullptr);
  if (count != 1) return false;
  return mapFace(lb, cv::Point2d(found.xmin, found.ymin), cv::Point2d(found.xmax, found.ymax), row[0], inFrame, face);
}

bool squareLandmarks(const cv::Mat& rgbFrame, const FACE_BOUNDINGBOX& found, Landmarks& points) {
  FACE_BOUNDINGBOX b = zve::Square(found);
  if (rgbFrame.empty() || all_interpreters.size() <= static_cast<size_t>(zve::kOutputNet)) return false;
  tflite::Interpreter* net = all_interpreters[zve::kOutputNet].get();
  if (!zve::DetectionContractError(net, zve::kOutputNet).empty()) return false;
  const float side = b.xmax - b.xmin;
  if (!(side >= 1 && side < 4 * kFrameWidth)) return false;
  // Cut, resized, packed and run as the cascade shows its candidates.
  std::ostringstream messages;
  if (!zve::ShowCandidate(rgbFrame, 0, net, messages, &b) || !messages.str().empty()) return false;
  return landmarksOfSquare(b, net->typed_output_tensor<float>(2), points);
}

std::vector<Face> Detector::detect(const cv::Mat& picture) { return detect(letterbox(picture)); }

std::vector<Face> Detector::detect(const Letterbox& lb, NetworkRuns* runs) {
  // What mtcnn_run does with its frame (the cascade driver ZVE_mtcnn_start
  // calls, with its messages on stdout), on the frame converted to RGB once
  // for the cascade and the landmark runs, with the faces as the output
  // stage leaves them (float corners) rather than the library's int rows.
  cv::Mat rgb;
  cv::cvtColor(lb.frame, rgb, cv::COLOR_BGR2RGB);
  std::vector<FACE_BOUNDINGBOX> shown;
  zve::CascadeTrace trace;
  const std::vector<FACE_BOUNDINGBOX> found = zve::DetectFacesInRgb(rgb, &all_interpreters, std::cout, &trace, &shown);
  const size_t count = std::min(found.size(), static_cast<size_t>(zve::kMaxFaces));
  if (runs != nullptr) {
    runs->proposal += zve::kProposalNets;
    runs->refinement += static_cast<long>(trace.refinement.candidates_in);
    runs->output += static_cast<long>(trace.output.candidates_in + count);  // + the landmarks' runs below
  }
  std::vector<Face> faces;
  faces.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // The landmarks measured on the final box's square: the output
    // network's own ones refer to the square before its last move, and on
    // the evaluation set they align faces less well (docs/benchmarks.md).
    // Those are kept when the run fails.
    Landmarks inFrame;
    if (!squareLandmarks(rgb, found[i], inFrame) && !landmarksOfSquare(shown[i], found[i].landmark, inFrame)) continue;
    Face f;
    if (cascadeFace(lb, found[i], inFrame, f)) faces.push_back(f);
  }
  return faces;
}

namespace {

// Intersection over the smaller of the two areas, the suppression's own
// measure: inclusive corners x .. x + width - 1 span width pixels, so the
// overlap of continuous boxes comes out as it is (0 for an empty box).
double overlapOfSmaller(const cv::Rect2d& a, const cv::Rect2d& b) {
  const auto f = [](double v) { return static_cast<float>(v); };
  const float o = zve::Overlap(f(a.x), f(a.y), f(a.x + a.width - 1), f(a.y + a.height - 1), f(a.area()), f(b.x), f(b.y),
                               f(b.x + b.width - 1), f(b.y + b.height - 1), f(b.area()), zve::OverlapMeasure::kMin);
  return std::isfinite(o) ? o : 0.0;
}

// The face width (frame pixels) a proposal network's 12-pixel window answers
// to at its scale: 20, 39, 77, 151 and 295 pixels.
double proposalFaceSize(int net) { return 12.0 * kFrameWidth / zve::kProposalShapes[net].input_width; }

}  // namespace

// Limits are in pixels of the first pass's frame. A face appears zoom times larger in the second
// pass, so the lower limit is divided by zoom: 77 pixels at zoom 2 becomes about 38.5. The upper
// limit is not divided.
SecondPassBand secondPassBand(double zoom) {
  // The second pass's finest two scales look at faces of 14 and 28 pixels,
  // which the first pass's finest scales already see (it finds faces of every
  // width from 12 to 170 pixels on a plain background); there the second pass
  // turned up only false boxes on face-free pictures. Its coarser scales fall
  // between the first pass's coarse ones, where the faces are missed.
  return {proposalFaceSize(2) / zoom, proposalFaceSize(zve::kProposalNets - 1)};
}

// Spreads the origins evenly from 0 to length - tile, with steps of at most about three quarters
// of a tile. For length 1500 and tile 640, ceil(860 / 480) + 1 = 3 origins: 0, 430 and 860. Past
// the early return count is at least 2, so the division by count - 1 is defined.
std::vector<int> stillTileOrigins(int length, int tile) {
  std::vector<int> at = {0};
  if (length <= tile) return at;
  const int count = static_cast<int>(std::ceil((length - tile) / (tile * 0.75))) + 1;
  for (int i = 1; i < count; ++i) at.push_back(static_cast<int>(std::lround(double(length - tile) * i / (count - 1))));
  return at;
}

// Where the zoomed picture ends inside the tile, the rest stays black. The negated origin as
// offset ties tile pixel (0, 0) to zoomed pixel (x, y), so detect can map faces back to the
// original picture.
Letterbox stillTile(const cv::Mat& zoomed, int x, int y, double scale) {
  Letterbox tile;
  tile.frame = cv::Mat::zeros(kFrameHeight, kFrameWidth, CV_8UC3);
  const cv::Rect part = cv::Rect(x, y, kFrameWidth, kFrameHeight) & cv::Rect(0, 0, zoomed.cols, zoomed.rows);
  if (!part.empty()) zoomed(part).copyTo(tile.frame(cv::Rect(0, 0, part.width, part.height)));
  tile.scale = scale;
  tile.offsetX = -x;
  tile.offsetY = -y;
  return tile;
}

bool keepSecondPassFace(const std::vector<Face>& kept, const Face& candidate, double frameScale,
                        const SecondPassBand& band) {
  const double width = candidate.box.width * frameScale;
  if (!(width >= band.smallest && width <= band.largest)) return false;
  for (const Face& k : kept) {
    if (overlapOfSmaller(k.box, candidate.box) > 0.5) return false;
  }
  return true;
}

std::vector<Face> Detector::detectStill(const cv::Mat& picture, double zoom) {
  const Letterbox fitted = letterbox(picture);
  std::vector<Face> faces = detect(fitted);
  if (!(zoom > 1.0) || picture.empty()) return faces;
  const double scale = fitted.scale * zoom;
  const int width = std::max(1, static_cast<int>(std::lround(picture.cols * scale)));
  const int height = std::max(1, static_cast<int>(std::lround(picture.rows * scale)));
  cv::Mat zoomed;
  cv::resize(picture, zoomed, cv::Size(width, height), 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  const SecondPassBand band = secondPassBand(zoom);
  constexpr double kEdge = 2.0;  // frame pixels
  for (int ty : stillTileOrigins(height, kFrameHeight)) {
    for (int tx : stillTileOrigins(width, kFrameWidth)) {
      const Letterbox tile = stillTile(zoomed, tx, ty, scale);
      const int partRight = std::min(width, tx + kFrameWidth), partBottom = std::min(height, ty + kFrameHeight);
      for (const Face& f : detect(tile)) {
        const auto& r = f.frameBox;
        const bool cutLeft = tx > 0 && r[0]<kEdge, cutTop = ty> 0 && r[1] < kEdge;
        const bool cutRight = partRight < width && r[2] > partRight - tx - 1 - kEdge;
        const bool cutBottom = partBottom < height && r[3] > partBottom - ty - 1 - kEdge;
        if (cutLeft || cutTop || cutRight || cutBottom) continue;
        if (keepSecondPassFace(faces, f, fitted.scale, band)) faces.push_back(f);
      }
    }
  }
  return faces;
}

}  // namespace zvehost
