// The host's landmark mapping and similarity solve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  struct Case { double angle, scale, tx, ty; };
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

}  // namespace
