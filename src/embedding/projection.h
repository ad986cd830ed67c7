// The fully connected projection of a 256-value embedding to the 128-value
// feature vector, on the CPU.
#ifndef ZVE_FACE_EMBEDDING_PROJECTION_H
#define ZVE_FACE_EMBEDDING_PROJECTION_H

#include <cstddef>
#include <string>

#include <opencv2/core.hpp>

namespace zve {

// Copies 128 x 256 raw weights (row by row) and 128 biases into `weight`
// (made 128 x 256 CV_32F) and `bias` (made 128 x 1 CV_32F).
void SetProjection(const float* weights, const float* biases, cv::Mat* weight, cv::Mat* bias);

// features[0, 128) = weight * (x / |x|) + bias for x = features[0, 256),
// the L2 norm taken by the matrix library. Not guarded against zero: an
// all-zero input scales by 1/0 and yields NaN.
void Project(float* features, const cv::Mat& weight, const cv::Mat& bias);

// Reads `count` raw float32 values from the file at `path` into a buffer
// from malloc, which the caller owns. Null on failure, with `error` set to
// "open failed", "allocation failed" or "read failed: <path> holds <got>
// of <count * 4> bytes".
float* ReadParameters(const char* path, size_t count, std::string* error);

}  // namespace zve

#endif  // ZVE_FACE_EMBEDDING_PROJECTION_H
