// The still-picture second pass's steps (Detector::detectStill) on made-up
// boxes and pictures: where its tiles sit, which of its faces it keeps.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "host/detector.h"
#include "host/frame.h"

using namespace zvehost;

namespace {

Face faceAt(double x, double y, double w, double h) {
  Face f{};
  f.box = cv::Rect2d(x, y, w, h);
  return f;
}

TEST(StillPass, TilesMapTheirFramePointsBackToThePicture) {
  // A zoomed picture wider and taller than one tile, with a mark at a known
  // place: every tile must show it where its offsets say it is.
  const double scale = 0.5;  // zoomed pixels per picture pixel
  cv::Mat zoomed(1100, 1500, CV_8UC3, cv::Scalar(0, 0, 0));
  const cv::Point mark(1000, 700);  // zoomed pixels
  zoomed.at<cv::Vec3b>(mark) = cv::Vec3b(255, 255, 255);
  const std::vector<int> xs = stillTileOrigins(zoomed.cols, kFrameWidth);
  const std::vector<int> ys = stillTileOrigins(zoomed.rows, kFrameHeight);
  ASSERT_GT(xs.size(), 1u);
  ASSERT_GT(ys.size(), 1u);
  int seen = 0;
  for (int y : ys) {
    for (int x : xs) {
      const Letterbox tile = stillTile(zoomed, x, y, scale);
      ASSERT_EQ(tile.frame.size(), cv::Size(kFrameWidth, kFrameHeight));
      cv::Point at;
      double brightest = 0;
      cv::Mat grey;
      cv::cvtColor(tile.frame, grey, cv::COLOR_BGR2GRAY);
      cv::minMaxLoc(grey, nullptr, &brightest, nullptr, &at);
      if (brightest == 0) continue;
      ++seen;
      const cv::Point2d back = tile.toPicture(cv::Point2d(at.x, at.y));
      EXPECT_NEAR(back.x, mark.x / scale, 1e-9) << "tile at " << x << ", " << y;
      EXPECT_NEAR(back.y, mark.y / scale, 1e-9) << "tile at " << x << ", " << y;
    }
  }
  EXPECT_GE(seen, 2) << "the mark should fall in overlapping tiles";
}

TEST(StillPass, TileOriginsCoverTheSideWithAQuarterOverlap) {
  for (int length : {480, 481, 700, 1000, 1920, 2689}) {
    const std::vector<int> at = stillTileOrigins(length, kFrameHeight);
    EXPECT_EQ(at.front(), 0);
    EXPECT_EQ(at.back() + kFrameHeight >= length, true) << length;
    for (size_t i = 1; i < at.size(); ++i) {
      EXPECT_LE(at[i] - at[i - 1], kFrameHeight * 3 / 4) << length << ": tiles " << i - 1 << ", " << i;
    }
  }
}

TEST(StillPass, AFaceInsideAKeptOneIsTheSameFaceWhateverItsSize) {
  const SecondPassBand band{10, 1000};
  const std::vector<Face> kept = {faceAt(100, 100, 200, 200)};
  // Wholly inside the kept box but less than half its area: overlap is
  // measured against the smaller box, so it is the same face.
  EXPECT_FALSE(keepSecondPassFace(kept, faceAt(150, 150, 120, 120), 1.0, band));
  // The kept box inside a larger candidate, the other way round.
  EXPECT_FALSE(keepSecondPassFace(kept, faceAt(50, 50, 320, 320), 1.0, band));
  // Touching only: another face.
  EXPECT_TRUE(keepSecondPassFace(kept, faceAt(290, 100, 150, 150), 1.0, band));
  EXPECT_TRUE(keepSecondPassFace({}, faceAt(0, 0, 50, 50), 1.0, band));
}

TEST(StillPass, OnlyFacesInTheBandTheFirstPassMisses) {
  const SecondPassBand band = secondPassBand(1.4);
  EXPECT_NEAR(band.smallest, 12.0 * 640 / 100 / 1.4, 1e-9);
  EXPECT_NEAR(band.largest, 12.0 * 640 / 26, 1e-9);
  // Widths in frame pixels: the picture is twice the frame's size (scale 0.5).
  const struct {
    double frameWidth;
    bool kept;
  } cases[] = {{19, false}, {27, false}, {44, false}, {55, true}, {68, true}, {290, true}, {300, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(keepSecondPassFace({}, faceAt(10, 10, c.frameWidth * 2, c.frameWidth * 2.4), 0.5, band), c.kept)
        << c.frameWidth << " frame pixels";
  }
}

}  // namespace
