#include "embedding/face_input.h"

#include <cstddef>
#include <cstring>

namespace zve {

std::string FaceInputError(const cv::Mat& face, const TfLiteTensor* in) {
  const size_t have = face.total() * face.elemSize();
  if (face.depth() == CV_8U && have == in->bytes) return std::string();
  return "Face image of " + std::to_string(have) + " bytes (" + (face.depth() == CV_8U ? "8-bit" : "not 8-bit") +
         ") does not fit the embedding input of " + std::to_string(in->bytes) + " bytes";
}

void CopyFaceToInput(const cv::Mat& face, TfLiteTensor* in) {
  if (face.isContinuous()) {
    std::memcpy(in->data.raw, face.data, in->bytes);
    return;
  }
  const size_t row = static_cast<size_t>(face.cols) * face.elemSize();
  for (int y = 0; y < face.rows; ++y) std::memcpy(in->data.uint8 + y * row, face.ptr<unsigned char>(y), row);
}

}  // namespace zve
