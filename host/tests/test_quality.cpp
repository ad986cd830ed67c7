// Faces too poor to judge, on synthetic pictures (no networks).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "host/quality.h"

using namespace zvehost;

namespace {

Face faceAt(double x, double y, double w, double h) {
  Face f;
  f.box = cv::Rect2d(x, y, w, h);
  return f;
}

TEST(Quality, SmallAndBlurredFacesAreNotJudged) {
  // Fine detail (a checkerboard of 4-pixel squares) and the same blurred flat.
  cv::Mat sharp(400, 400, CV_8UC3);
  for (int r = 0; r < sharp.rows; ++r)
    for (int c = 0; c < sharp.cols; ++c) sharp.at<cv::Vec3b>(r, c) = ((r / 4 + c / 4) % 2) ? cv::Vec3b(220, 220, 220) : cv::Vec3b(30, 30, 30);
  cv::Mat blurred;
  cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 12);
  const QualityLimits limits = defaultQualityLimits();
  struct Case {
    const char* what;
    const cv::Mat* picture;
    Face face;
    const char* problem;
  };
  const Case cases[] = {
      {"large and sharp", &sharp, faceAt(100, 100, 150, 180), ""},
      {"just large enough", &sharp, faceAt(100, 100, limits.minSide, 40), ""},
      {"just too small", &sharp, faceAt(100, 100, 40, std::nextafter(limits.minSide, 0.0)), "too small"},
      {"large and blurred", &blurred, faceAt(100, 100, 150, 180), "too blurred"},
      {"reaching past the picture", &sharp, faceAt(-50, 350, 120, 120), ""},
      {"wholly outside", &sharp, faceAt(500, 500, 100, 100), "too blurred"},
  };
  for (const Case& c : cases) {
    const FaceQuality q = measureFace(*c.picture, c.face);
    EXPECT_EQ(qualityProblem(q, limits), c.problem) << c.what << ": side " << q.side << ", sharpness " << q.sharpness;
  }
}

}  // namespace
