// Cutting a candidate out of the frame onto a zero-filled canvas.
#ifndef ZVE_FACE_CROP_ZERO_FILL_CROP_H
#define ZVE_FACE_CROP_ZERO_FILL_CROP_H

#include <opencv2/core.hpp>

#include "mtcnn_zve.h"

namespace zve {

// A canvasHeight x canvasWidth CV_8UC3 canvas of zeros with the
// cropWidth x cropHeight rectangle of `image` at (srcX, srcY) pasted at
// (dstX, dstY), clipped to both images. An empty matrix when the canvas
// size is not positive; only zeros when `image` is not a 2-D CV_8UC3 image.
cv::Mat CropAndPaste(const cv::Mat& image, int srcX, int srcY, int dstX, int dstY, int cropWidth, int cropHeight,
                     int canvasWidth, int canvasHeight);

// Crops candidate `b` (whole-number corners) out of the 640 x 480 `rgb`
// with zero fill on a canvas of the box's size plus `extra` columns and
// rows. False, with nothing cropped, when the crop would break
// CropAndPaste's preconditions: a box with no pixel in the frame, or an
// inverted one.
bool CropCandidate(const cv::Mat& rgb, const FACE_BOUNDINGBOX& b, int extra, cv::Mat* canvas);

}  // namespace zve

#endif  // ZVE_FACE_CROP_ZERO_FILL_CROP_H
