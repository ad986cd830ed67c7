// The face image as the embedding network's input.
#ifndef ZVE_FACE_EMBEDDING_FACE_INPUT_H
#define ZVE_FACE_EMBEDDING_FACE_INPUT_H

#include <string>

#include <opencv2/core.hpp>

#include "tensorflow/lite/interpreter.h"

namespace zve {

// Why `face` cannot fill input tensor `in` (it must be 8-bit and hold
// exactly the tensor's bytes), or an empty string.
std::string FaceInputError(const cv::Mat& face, const TfLiteTensor* in);

// Copies the pixels of `face` (which fits, see FaceInputError) into `in`,
// row after row when `face` is a region of a larger image.
void CopyFaceToInput(const cv::Mat& face, TfLiteTensor* in);

}  // namespace zve

#endif  // ZVE_FACE_EMBEDDING_FACE_INPUT_H
