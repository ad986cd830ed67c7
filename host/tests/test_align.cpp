// The host's landmark mapping and similarity solve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "host/detector.h"
#include "host/embedder.h"

using namespace zvehost;

namespace {

Landmarks transformed(const cv::Matx23d& m, const Landmarks& p) {
  Landmarks q;
  for (int k = 0; k < kLandmarks; ++k) {
    q[k] = cv::Point2d(m(0, 0) * p[k].x + m(0, 1) * p[k].y + m(0, 2), m(1, 0) * p[k].x + m(1, 1) * p[k].y + m(1, 2));
  }
  return q;
}

TEST(Align, RecoversKnownSimilarities) {
  struct Case {
    double angle, scale, tx, ty;
  };
  const Case cases[] = {{0, 1, 0, 0}, {0.3, 0.25, 17, -40}, {-1.2, 3.5, -300, 12}, {3.0, 0.02, 5, 5}};
  for (const Case& c : cases) {
    const cv::Matx23d truth(c.scale * std::cos(c.angle), -c.scale * std::sin(c.angle), c.tx,
                            c.scale * std::sin(c.angle), c.scale * std::cos(c.angle), c.ty);
    cv::Matx23d m;
    ASSERT_TRUE(similarityTransform(kAlignTemplate, transformed(truth, kAlignTemplate), m));
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(m(i, j), truth(i, j), 1e-9 * (1 + std::fabs(truth(i, j))));
  }
}

TEST(Align, LeastSquaresOnNoisyPointsAndNoReflection) {
  // A mirrored point set cannot be matched by a similarity: the solve keeps
  // a rotation matrix (m00 == m11, m01 == -m10) and the best fit of it.
  Landmarks mirrored;
  for (int k = 0; k < kLandmarks; ++k) mirrored[k] = cv::Point2d(112 - kAlignTemplate[k].x, kAlignTemplate[k].y);
  cv::Matx23d m;
  ASSERT_TRUE(similarityTransform(mirrored, kAlignTemplate, m));
  EXPECT_DOUBLE_EQ(m(0, 0), m(1, 1));
  EXPECT_DOUBLE_EQ(m(0, 1), -m(1, 0));
  // Moving one point moves the fit less than the point.
  Landmarks moved = kAlignTemplate;
  moved[2].x += 10;
  ASSERT_TRUE(similarityTransform(moved, kAlignTemplate, m));
  const Landmarks back = transformed(m, moved);
  EXPECT_LT(std::fabs(back[2].x - kAlignTemplate[2].x), 10);
  EXPECT_GT(std::fabs(back[2].x - kAlignTemplate[2].x), 1);
}

TEST(Align, RejectsDegeneratePoints) {
  Landmarks same;
  same.fill(cv::Point2d(40, 40));
  Landmarks bad = kAlignTemplate;
  bad[3].y = std::numeric_limits<double>::quiet_NaN();
  Landmarks huge = kAlignTemplate;
  huge[0].x = 1e308;
  huge[1].x = -1e308;
  for (const Landmarks& p : {same, bad, huge}) {
    cv::Matx23d m(1, 2, 3, 4, 5, 6);
    EXPECT_FALSE(similarityTransform(p, kAlignTemplate, m));
    EXPECT_EQ(m(0, 2), 3);  // untouched
  }
}

TEST(Align, LandmarksAreFractionsOfTheSquareAroundTheBox) {
  // Box 100 wide, 200 tall: the square is 201 on a side centred on the box;
  // values 0 and 1 (x 100000) are its edges, five x values, then five y.
  const int box[4] = {100, 50, 200, 250};
  const int raw[10] = {0, 100000, 50000, 25000, 75000, 10000, 90000, 60000, 30000, 80000};
  const Landmarks p = landmarksInFrame(box, raw);
  EXPECT_DOUBLE_EQ(p[0].x, 150 - 100.5);
  EXPECT_DOUBLE_EQ(p[0].y, 150 - 100.5 + 0.1 * 201);
  EXPECT_DOUBLE_EQ(p[1].x, 150 + 100.5);
  EXPECT_DOUBLE_EQ(p[1].y, 150 - 100.5 + 0.9 * 201);
  EXPECT_DOUBLE_EQ(p[2].x, 150);
  EXPECT_DOUBLE_EQ(p[3].x, 150 - 100.5 + 0.25 * 201);
  EXPECT_DOUBLE_EQ(p[4].y, 150 - 100.5 + 0.8 * 201);
}

// A face drawn symmetric about its midline comes out of the aligned crop
// centred in the 112-pixel input, eyes on the template's row: the 112 x 112
// template, not the 96-wide one it was made from (whose face sits 8 pixels
// left of the centre).
TEST(Align, ASymmetricFaceIsCentredInTheInput) {
  cv::Mat picture = cv::Mat::zeros(400, 400, CV_8UC3);
  const cv::Scalar red(0, 0, 255), green(0, 255, 0), blue(255, 0, 0);
  Face face;
  face.box = cv::Rect2d(110, 110, 180, 220);
  face.landmarks = {cv::Point2d(150, 190), cv::Point2d(250, 190), cv::Point2d(200, 245), cv::Point2d(160, 300),
                    cv::Point2d(240, 300)};
  const cv::Scalar colours[] = {red, green, blue, blue, blue};
  for (int k = 0; k < kLandmarks; ++k) cv::circle(picture, face.landmarks[k], 4, colours[k], cv::FILLED);
  const cv::Mat input = alignedFace(picture, face, CropVariant{}, cv::Size(112, 112));
  ASSERT_EQ(input.size(), cv::Size(112, 112));
  // Centroids of each colour (the input is RGB).
  auto centroid = [&](int channel, double fromY, double toY) {
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < input.rows; ++y) {
      for (int x = 0; x < input.cols; ++x) {
        const cv::Vec3b p = input.at<cv::Vec3b>(y, x);
        if (y < fromY || y >= toY || p[channel] < 100 || p[(channel + 1) % 3] > 60 || p[(channel + 2) % 3] > 60) {
          continue;
        }
        sx += x;
        sy += y;
        ++n;
      }
    }
    EXPECT_GT(n, 0) << "channel " << channel;
    return cv::Point2d(sx / std::max(n, 1.0), sy / std::max(n, 1.0));
  };
  const cv::Point2d left = centroid(0, 0, 112), right = centroid(1, 0, 112), nose = centroid(2, 0, 80);
  EXPECT_NEAR((left.x + right.x) / 2, 56.0, 1.5);
  EXPECT_NEAR(nose.x, 56.0, 1.5);
  EXPECT_NEAR(left.y, 51.6, 3.0);
  EXPECT_NEAR(right.x - left.x, 73.5318 - 38.2946, 3.0);
}

}  // namespace
