#include "host/quality.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace zvehost {

QualityLimits defaultQualityLimits() {
  // Measured on the evaluation set's probes and strangers shrunk and blurred
  // (docs/recognition.md): below a side of 20 pixels fewer than half of the
  // known faces were named; from 20 to 24 all were, but strangers' scores
  // climb as faces shrink (one of 21 pixels reached 0.54), so the limit
  // keeps a step of room. Below a sharpness of 2 about a third were named,
  // from 2 to 2.5 all but one.
  QualityLimits limits;
  limits.minSide = 24.0;
  limits.minSharpness = 2.0;
  return limits;
}

FaceQuality measureFace(const cv::Mat& picture, const Face& face) {
  FaceQuality q;
  q.side = std::min(face.box.width, face.box.height);
  // The middle of the face (eyes to mouth), brought to one size so that the
  // measure does not depend on the face's resolution beyond what it has.
  const double side = std::max(face.box.width, face.box.height) * 0.6;
  const cv::Point2d centre(face.box.x + face.box.width / 2.0, face.box.y + face.box.height / 2.0);
  const cv::Rect region =
      cv::Rect(static_cast<int>(std::lround(centre.x - side / 2)), static_cast<int>(std::lround(centre.y - side / 2)),
               std::max(1, static_cast<int>(std::lround(side))), std::max(1, static_cast<int>(std::lround(side)))) &
      cv::Rect(0, 0, picture.cols, picture.rows);
  if (region.width < 2 || region.height < 2) return q;
  cv::Mat grey, small, lap;
  cv::cvtColor(picture(region), grey, cv::COLOR_BGR2GRAY);
  cv::resize(grey, small, cv::Size(64, 64), 0, 0, region.width > 64 ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::Laplacian(small, lap, CV_32F);
  q.sharpness = cv::mean(cv::abs(lap))[0];
  return q;
}

std::string qualityProblem(const FaceQuality& q, const QualityLimits& limits) {
  if (q.side < limits.minSide) return "too small";
  if (q.sharpness < limits.minSharpness) return "too blurred";
  return "";
}

}  // namespace zvehost
