#include "host/detector.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "host/files.h"
#include "mtcnn_zve.h"

namespace zvehost {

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

std::array<int, 4> clippedBox(const cv::Rect2d& box, const cv::Mat& picture) {
  auto clampi = [](double v, int hi) { return std::clamp(static_cast<int>(std::lround(v)), 0, hi); };
  return {clampi(box.x, picture.cols - 1), clampi(box.y, picture.rows - 1),
          clampi(box.x + box.width, picture.cols - 1), clampi(box.y + box.height, picture.rows - 1)};
}

std::vector<Face> Detector::detect(const cv::Mat& picture) { return detect(letterbox(picture)); }

std::vector<Face> Detector::detect(const Letterbox& lb) {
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

}  // namespace zvehost
