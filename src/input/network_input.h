// Showing an image to a detection network: resized to its input, packed,
// run.
#ifndef ZVE_FACE_INPUT_NETWORK_INPUT_H
#define ZVE_FACE_INPUT_NETWORK_INPUT_H

#include <ostream>

#include <opencv2/core.hpp>

#include "tensorflow/lite/interpreter.h"

namespace zve {

// Resizes the 8-bit 3-channel `image` to the W x H of `net`'s input 0
// (float32 [1, 3, W, H], as the detection contract requires), packs it
// there and runs the network. A failed run writes "Failed to invoke
// tflite!" to `messages`; the outputs are then read as they are.
void RunOnImage(const cv::Mat& image, tflite::Interpreter* net, std::ostream& messages);

}  // namespace zve

#endif  // ZVE_FACE_INPUT_NETWORK_INPUT_H
