// Face crops for the embedding network and the 128-value embeddings.
#ifndef ZVE_FACE_HOST_EMBEDDER_H
#define ZVE_FACE_HOST_EMBEDDER_H

#include <array>
#include <memory>

#include <opencv2/core.hpp>

#include "host/detector.h"

namespace zvehost {

using Embedding = std::array<float, 128>;

// The 112 x 112 five-point template of aligned faces for the embedder, in
// the order of Landmarks.
extern const Landmarks kAlignTemplate;

// Least-squares similarity (rotation, uniform scale, shift; no reflection)
// taking from[i] to to[i]: [a -b tx; b a ty]. False, with m untouched, when
// the source points nearly coincide or a value is not finite.
bool similarityTransform(const Landmarks& from, const Landmarks& to, cv::Matx23d& m);

// How a face is cut out for the embedding network: the aligned face (or the
// square of side max(width, height) around the box) scaled by 1 / scale
// about its centre, its content moved by (-shiftX, -shiftY) sides,
// optionally mirrored.
struct CropVariant {
  bool mirror = false;
  double shiftX = 0.0;
  double shiftY = 0.0;
  double scale = 1.0;
};

// Square crop around the box, or the face warped onto the template.
enum class CropMode { kSquare, kAligned };

// The network input for one face, input pixels wide and high: the picture
// warped so that the face's landmarks land on kAlignTemplate (scaled from
// 112 x 112 to the input size), zero fill outside the picture, RGB,
// continuous. Falls back to squareFace when the landmarks are unusable
// (coincident, or far from the box's size).
cv::Mat alignedFace(const cv::Mat& picture, const Face& face, const CropVariant& v, const cv::Size& input);
// The square crop around the box, zero fill outside, resized to input, RGB.
cv::Mat squareFace(const cv::Mat& picture, const cv::Rect2d& box, const CropVariant& v, const cv::Size& input);

// lightencnn_ZVE_init once, ZVE_lightenedcnn_start per face.
class Embedder {
 public:
  // Throws HostError when ./ruvo/ lacks the network or a parameter file, or
  // when the network's input is not an 8-bit H x W x 3 image.
  Embedder();
  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // alignedFace and squareFace at the network's input size.
  cv::Mat alignFace(const cv::Mat& picture, const Face& face, const CropVariant& v) const;
  cv::Mat cropFace(const cv::Mat& picture, const cv::Rect2d& box, const CropVariant& v) const;
  // alignFace or cropFace by mode.
  cv::Mat crop(const cv::Mat& picture, const Face& face, CropMode mode, const CropVariant& v = {}) const;
  // The 128-value feature vector of one cropped face.
  Embedding embed(const cv::Mat& rgbFace);
  // crop, then embed.
  Embedding embed(const cv::Mat& picture, const Face& face, CropMode mode, const CropVariant& v = {});

  int inputWidth() const { return width_; }
  int inputHeight() const { return height_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace zvehost

#endif  // ZVE_FACE_HOST_EMBEDDER_H
