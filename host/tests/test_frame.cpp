// Pictures into the 640 x 480 frame and boxes back, on pictures whose
// letterbox bars are on either axis (an exchanged x / y offset shows on one
// of the two).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "host/detector.h"
#include "host/frame.h"

using namespace zvehost;

namespace {

struct Shape {
  const char* what;
  int width, height;
  double scale;
  int offsetX, offsetY;
  cv::Rect box;  // a picture box whose corners land on whole frame pixels
};

// Portrait: bars left and right. Wide: bars above and below.
const Shape kShapes[] = {
    {"portrait 300 x 600", 300, 600, 0.8, 200, 0, cv::Rect(50, 100, 100, 150)},
    {"wide 1280 x 480", 1280, 480, 0.5, 0, 120, cv::Rect(100, 40, 200, 160)},
};

TEST(Letterbox, PlacesThePictureAndMapsPointsBothWays) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.what);
    // A dark picture with one bright square at a known place.
    cv::Mat picture(s.height, s.width, CV_8UC3, cv::Scalar(20, 20, 20));
    const cv::Point marker(s.box.x, s.box.y);
    picture(cv::Rect(marker.x, marker.y, 20, 20)).setTo(cv::Scalar(250, 250, 250));
    const Letterbox lb = letterbox(picture);
    EXPECT_DOUBLE_EQ(lb.scale, s.scale);
    EXPECT_EQ(lb.offsetX, s.offsetX);
    EXPECT_EQ(lb.offsetY, s.offsetY);
    // Where the marker's corner sits in the frame, and back.
    const cv::Point2d inFrame = lb.toFrame(cv::Point2d(marker));
    EXPECT_GT(lb.frame.at<cv::Vec3b>(static_cast<int>(inFrame.y) + 3, static_cast<int>(inFrame.x) + 3)[0], 200);
    EXPECT_LT(lb.frame.at<cv::Vec3b>(static_cast<int>(inFrame.y) - 3, static_cast<int>(inFrame.x) - 3)[0], 60);
    const cv::Point2d back = lb.toPicture(inFrame);
    EXPECT_NEAR(back.x, marker.x, 1e-9);
    EXPECT_NEAR(back.y, marker.y, 1e-9);
    // The picture's corners land on the edges of its part of the frame.
    const cv::Point2d far = lb.toFrame(cv::Point2d(s.width, s.height));
    EXPECT_NEAR(far.x, kFrameWidth - s.offsetX, 1e-9);
    EXPECT_NEAR(far.y, kFrameHeight - s.offsetY, 1e-9);
  }
}

TEST(Letterbox, DetectorRowsComeBackInPicturePixels) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.what);
    const cv::Mat picture(s.height, s.width, CV_8UC3, cv::Scalar(0, 0, 0));
    const Letterbox lb = letterbox(picture);
    // The row worked out by hand from the expected scale and offsets (whole
    // frame pixels, so the way back is exact).
    const double l = s.box.x * s.scale + s.offsetX, t = s.box.y * s.scale + s.offsetY;
    const double r = (s.box.x + s.box.width) * s.scale + s.offsetX, b = (s.box.y + s.box.height) * s.scale + s.offsetY;
    const int row[4] = {static_cast<int>(l), static_cast<int>(t), static_cast<int>(r), static_cast<int>(b)};
    ASSERT_EQ(row[0], l);
    ASSERT_EQ(row[3], b);
    Landmarks marks;
    for (int k = 0; k < kLandmarks; ++k) marks[k] = cv::Point2d(row[0] + 10.0 * k, row[1] + 5.0 * k);
    Face face;
    ASSERT_TRUE(faceInPicture(lb, row, marks, face));
    EXPECT_NEAR(face.box.x, s.box.x, 1e-9);
    EXPECT_NEAR(face.box.y, s.box.y, 1e-9);
    EXPECT_NEAR(face.box.width, s.box.width, 1e-9);
    EXPECT_NEAR(face.box.height, s.box.height, 1e-9);
    for (int k = 0; k < kLandmarks; ++k) {
      EXPECT_NEAR(face.landmarks[k].x, s.box.x + 10.0 * k / s.scale, 1e-9);
      EXPECT_NEAR(face.landmarks[k].y, s.box.y + 5.0 * k / s.scale, 1e-9);
    }
    EXPECT_EQ(face.frameBox[2], row[2]);
    const auto clipped = clippedBox(face.box, picture);
    EXPECT_EQ(clipped[0], s.box.x);
    EXPECT_EQ(clipped[3], s.box.y + s.box.height);
  }
}

TEST(Letterbox, DegenerateRowsAreDropped) {
  const Letterbox lb = letterbox(cv::Mat(600, 300, CV_8UC3, cv::Scalar(0, 0, 0)));
  Landmarks marks{};
  Face face;
  face.frameBox = {7, 7, 7, 7};
  for (const auto& row : {std::array<int, 4>{250, 100, 250, 200}, std::array<int, 4>{250, 200, 300, 100}}) {
    EXPECT_FALSE(faceInPicture(lb, row.data(), marks, face));
    EXPECT_EQ(face.frameBox[0], 7);
  }
}

}  // namespace
