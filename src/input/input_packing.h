// The detection networks' input layout: an image of W x H pixels becomes
// float [3, W, H], the red, green and blue planes each stored column by
// column, every byte as (byte - 127.5) * 0.0078125.
#ifndef ZVE_FACE_INPUT_INPUT_PACKING_H
#define ZVE_FACE_INPUT_INPUT_PACKING_H

#include <vector>

#include <opencv2/core.hpp>

namespace zve {

// (byte - 127.5) * 0.0078125 in double, rounded to float.
inline float PixelValue(unsigned char byte) { return static_cast<float>((byte - 127.5) * 0.0078125); }

// out[k][j][i] = in[i][j][k] for a d0 x d1 x d2 array. Nothing for null
// pointers or a dimension <= 0.
void SwapAxes02(const float* in, float* out, int d0, int d1, int d2);

// The CV_8UC3 image in the planar layout: value c W H + x H + y is channel
// c of column x, row y.
std::vector<float> PackPlanar(const cv::Mat& image);

// `image` resized to W x H with nearest-neighbour interpolation, or `image`
// itself when it already has that size.
cv::Mat ToInputSize(const cv::Mat& image, int W, int H);

}  // namespace zve

#endif  // ZVE_FACE_INPUT_INPUT_PACKING_H
