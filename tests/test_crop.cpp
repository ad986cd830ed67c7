// Zero-fill crop: pasted pixels byte-exact, fill zero, never outside either
// image.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "mtcnn_zve.h"

namespace {

// 6 rows x 8 columns, every byte distinct and non-zero.
cv::Mat Pattern() {
  cv::Mat m(6, 8, CV_8UC3);
  for (int r = 0; r < m.rows; ++r)
    for (int c = 0; c < m.cols; ++c) m.at<cv::Vec3b>(r, c) = cv::Vec3b(1 + r * 8 + c, 100 + r, 200 + c);
  return m;
}

struct CropCase {
  const char* what;
  int srcX, srcY, dstX, dstY, cropW, cropH, canvasW, canvasH;
  // The rectangle expected to be pasted after clipping (canvas coordinates,
  // with its source origin).
  int pasteX, pasteY, pasteW, pasteH, fromX, fromY;
};

void ExpectCanvas(const CropCase& c, const cv::Mat& src, const cv::Mat& out) {
  ASSERT_EQ(out.rows, c.canvasH) << c.what;
  ASSERT_EQ(out.cols, c.canvasW) << c.what;
  ASSERT_EQ(out.type(), CV_8UC3) << c.what;
  for (int r = 0; r < out.rows; ++r)
    for (int col = 0; col < out.cols; ++col) {
      const bool inside = col >= c.pasteX && col < c.pasteX + c.pasteW && r >= c.pasteY && r < c.pasteY + c.pasteH;
      const cv::Vec3b want =
          inside ? src.at<cv::Vec3b>(c.fromY + r - c.pasteY, c.fromX + col - c.pasteX) : cv::Vec3b(0, 0, 0);
      ASSERT_EQ(out.at<cv::Vec3b>(r, col), want) << c.what << " at row " << r << " col " << col;
    }
}

TEST(ImageCropAndPaste, Table) {
  const CropCase cases[] = {
      {"box wholly inside", 2, 1, 0, 0, 4, 3, 4, 3, 0, 0, 4, 3, 2, 1},
      {"starts 2 columns left of the image", 0, 0, 2, 0, 3, 4, 5, 4, 2, 0, 3, 4, 0, 0},
      {"starts 1 row above the image", 1, 0, 0, 1, 3, 2, 3, 3, 0, 1, 3, 2, 1, 0},
      {"canvas wider and taller than the paste", 5, 4, 1, 1, 3, 2, 6, 5, 1, 1, 3, 2, 5, 4},
      {"whole image", 0, 0, 0, 0, 8, 6, 8, 6, 0, 0, 8, 6, 0, 0},
      // Rectangles that break the preconditions are clipped to both images.
      {"source runs off the right edge", 6, 0, 0, 0, 5, 2, 5, 2, 0, 0, 2, 2, 6, 0},
      {"source runs off the bottom", 0, 4, 0, 0, 2, 5, 2, 5, 0, 0, 2, 2, 0, 4},
      {"negative source start", -2, -1, 0, 0, 4, 3, 4, 3, 2, 1, 2, 2, 0, 0},
      {"destination beyond the canvas", 0, 0, 3, 2, 4, 4, 5, 4, 3, 2, 2, 2, 0, 0},
      {"negative destination start", 0, 0, -1, -2, 3, 3, 3, 3, 0, 0, 2, 1, 1, 2},
  };
  const cv::Mat src = Pattern();
  for (const CropCase& c : cases) {
    cv::Mat out = imageCropAndPaste(src, c.srcX, c.srcY, c.dstX, c.dstY, c.cropW, c.cropH, c.canvasW, c.canvasH);
    ExpectCanvas(c, src, out);
  }
}

TEST(ImageCropAndPaste, WhollyOutsideCandidatesGiveZeroCanvasNoThrow) {
  const cv::Mat src = Pattern();
  struct Args {
    int sx, sy, dx, dy, cw, ch, w, h;
  };
  // clang-format off
  const Args cases[] = {
      {0, 0, 41, 0, 1, 6, 31, 6},       // padding() of a box left of the frame: dst beyond the canvas
      {8, 0, 0, 0, 3, 3, 3, 3},         // source starts past the last column
      {0, 6, 0, 0, 3, 3, 3, 3},         // past the last row
      {0, 0, 0, 0, 0, 3, 3, 3},         // empty width
      {0, 0, 0, 0, 3, -4, 3, 3},        // negative height
      {-2147483647, 0, 0, 0, 2147483647, 2, 3, 3},  // sums that overflow int
  };
  // clang-format on
  for (const Args& a : cases) {
    cv::Mat out;
    EXPECT_NO_THROW(out = imageCropAndPaste(src, a.sx, a.sy, a.dx, a.dy, a.cw, a.ch, a.w, a.h));
    ASSERT_EQ(out.rows, a.h);
    ASSERT_EQ(out.cols, a.w);
    EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
  }
  EXPECT_TRUE(imageCropAndPaste(src, 0, 0, 0, 0, 2, 2, 0, 5).empty());
  EXPECT_TRUE(imageCropAndPaste(src, 0, 0, 0, 0, 2, 2, 5, -1).empty());
  // A source of the wrong type or no pixels pastes nothing.
  cv::Mat gray(6, 8, CV_8UC1, cv::Scalar(9));
  cv::Mat out = imageCropAndPaste(gray, 0, 0, 0, 0, 2, 2, 4, 4);
  EXPECT_EQ(out.type(), CV_8UC3);
  EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
  EXPECT_EQ(cv::countNonZero(imageCropAndPaste(cv::Mat(), 0, 0, 0, 0, 2, 2, 4, 4).reshape(1)), 0);
}

TEST(ImageCropAndPaste, ResultOwnsItsPixels) {
  cv::Mat src = Pattern();
  const cv::Mat before = src.clone();
  cv::Mat out = imageCropAndPaste(src, 1, 1, 0, 0, 3, 3, 3, 3);
  out.setTo(cv::Scalar(255, 255, 255));
  EXPECT_EQ(cv::norm(src, before, cv::NORM_INF), 0.0);
  // A region-of-interest view as source reads only inside the view.
  cv::Mat view = src(cv::Rect(2, 2, 3, 3));
  cv::Mat o2 = imageCropAndPaste(view, 2, 2, 0, 0, 3, 3, 3, 3);
  EXPECT_EQ(o2.at<cv::Vec3b>(0, 0), src.at<cv::Vec3b>(4, 4));
  EXPECT_EQ(o2.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(o2.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 0, 0));
}

}  // namespace
