#include "input/network_input.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "input/input_packing.h"

namespace zve {

void RunOnImage(const cv::Mat& image, tflite::Interpreter* net, std::ostream& messages) {
  TfLiteTensor* in = net->input_tensor(0);
  const int W = in->dims->data[2];
  const int H = in->dims->data[3];
  const std::vector<float> packed = PackPlanar(ToInputSize(image, W, H));
  std::memcpy(in->data.raw, packed.data(), std::min(in->bytes, packed.size() * sizeof(float)));
  if (net->Invoke() != kTfLiteOk) messages << "Failed to invoke tflite!\n";
}

}  // namespace zve
