// Whether a detected face is good enough to be identified or enrolled:
// faces too small or too blurred give embeddings that land anywhere, so a
// host reports them as such instead of giving them a name.
#ifndef ZVE_FACE_HOST_QUALITY_H
#define ZVE_FACE_HOST_QUALITY_H

#include <string>

#include <opencv2/core.hpp>

#include "host/detector.h"

namespace zvehost {

struct FaceQuality {
  double side = 0.0;       // the box's shorter side, in picture pixels
  double sharpness = 0.0;  // mean absolute Laplacian of the face at 64 x 64, grey levels
};

// Below either limit a face is too poor to judge.
struct QualityLimits {
  double minSide = 0.0;
  double minSharpness = 0.0;
};
// The limits zve-face applies (see docs/recognition.md for how they were chosen).
QualityLimits defaultQualityLimits();

FaceQuality measureFace(const cv::Mat& picture, const Face& face);

// "too small", "too blurred", or "" for a face good enough to judge.
std::string qualityProblem(const FaceQuality& q, const QualityLimits& limits);

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_QUALITY_H
