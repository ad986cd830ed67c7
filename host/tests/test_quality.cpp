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
    for (int c = 0; c < sharp.cols; ++c)
      sharp.at<cv::Vec3b>(r, c) = ((r / 4 + c / 4) % 2) ? cv::Vec3b(220, 220, 220) : cv::Vec3b(30, 30, 30);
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

// The blur gate stands where it was calibrated (docs/recognition.md): a face
// of sharpness 1.5 is too blurred to judge, one of 2.5 is judged.
TEST(Quality, TheBlurGateIsWhereItWasMeasured) {
  cv::Mat sharp(400, 400, CV_8UC3);
  for (int r = 0; r < sharp.rows; ++r)
    for (int c = 0; c < sharp.cols; ++c)
      sharp.at<cv::Vec3b>(r, c) = ((r / 4 + c / 4) % 2) ? cv::Vec3b(220, 220, 220) : cv::Vec3b(30, 30, 30);
  const Face face = faceAt(100, 100, 150, 180);
  // Blurs of the same detail, from sharp to flat: the first of each band.
  const struct {
    double low, high;
    const char* problem;
  } bands[] = {{1.2, 1.8, "too blurred"}, {2.2, 3.0, ""}};
  for (const auto& band : bands) {
    bool found = false;
    for (double sigma = 1.0; sigma < 20 && !found; sigma += 0.05) {
      cv::Mat blurred;
      cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), sigma);
      const FaceQuality q = measureFace(blurred, face);
      if (q.sharpness < band.low || q.sharpness > band.high) continue;
      found = true;
      EXPECT_EQ(qualityProblem(q, defaultQualityLimits()), band.problem) << "sharpness " << q.sharpness;
    }
    EXPECT_TRUE(found) << "no blur gave a sharpness from " << band.low << " to " << band.high;
  }
}

}  // namespace
