// The host side of the face path: pictures to 640 x 480 frames, detection,
// face crops and embeddings, all through libzve_face.so's exported entries.
//
// The library ends the process when a network or model file cannot be
// loaded; everything here checks the files first and throws HostError with
// a message a user can act on instead.
#ifndef ZVE_FACE_EXAMPLE_PIPELINE_H
#define ZVE_FACE_EXAMPLE_PIPELINE_H

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace zvehost {

// A failure to report to the user (one line, no stack trace).
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

// Fixed paths the library reads (relative ones against the working
// directory).
extern const char* const kDetectionModels[7];
extern const char* const kEmbeddingModel;
extern const char* const kFcWeightFile;
extern const char* const kFcBiasFile;
extern const char* const kDataDir;      // "./ruvo/omz_data"
extern const char* const kSvmModel;     // "./ruvo/omz_data/svm_net.yaml"
extern const char* const kLabelLog;     // "./ruvo/omz_data/svm_labels.txt"
extern const char* const kFeatureFile;  // "./ruvo/omz_data/face_features.txt"
extern const char* const kNamesFile;    // "./ruvo/omz_data/names.txt", ours

// Reads a picture as 8-bit BGR. Throws HostError for a missing file, a
// directory, or a file OpenCV cannot decode.
cv::Mat loadPicture(const std::string& path);

// A picture scaled to fit 640 x 480 (aspect kept) and centred on black.
struct Letterbox {
  cv::Mat frame;  // 480 x 640 CV_8UC3, continuous
  double scale;   // frame pixels per picture pixel
  int offsetX;    // frame column of picture column 0
  int offsetY;
};
Letterbox letterbox(const cv::Mat& picture);

// One detected face. box is in the picture's own pixels, not clipped
// (left, top, right, bottom, as floats); frameBox is the library's row.
struct Face {
  cv::Rect2d box;
  std::array<int, 4> frameBox;
};

// mtcnn_init on first use, mtcnn_run per picture.
class Detector {
 public:
  // Throws HostError naming every detection network file that is missing.
  Detector();
  // Faces in the library's order (descending score), in picture pixels.
  std::vector<Face> detect(const cv::Mat& picture);
};

// How a face is cut out for the embedding network: a square of side
// max(width, height) * scale around the box centre moved by (shiftX, shiftY)
// sides, optionally mirrored.
struct CropVariant {
  bool mirror = false;
  double shiftX = 0.0;
  double shiftY = 0.0;
  double scale = 1.0;
};

// lightencnn_ZVE_init once, ZVE_lightenedcnn_start per face.
class Embedder {
 public:
  // Throws HostError when ./ruvo/ lacks the network or a parameter file, or
  // when the network's input is not an 8-bit H x W x 3 image.
  Embedder();
  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The network input for one face: a square crop with zero fill outside
  // the picture, resized to the input size, RGB, continuous.
  cv::Mat cropFace(const cv::Mat& picture, const cv::Rect2d& box, const CropVariant& v) const;
  // The 128-value feature vector of one cropped face.
  std::array<float, 128> embed(const cv::Mat& rgbFace);

  int inputWidth() const { return width_; }
  int inputHeight() const { return height_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  int width_ = 0;
  int height_ = 0;
};

// label -> name, one "label name" line each in kNamesFile.
std::vector<std::pair<int, std::string>> readNames();
void writeNames(const std::vector<std::pair<int, std::string>>& names);
std::string nameOf(const std::vector<std::pair<int, std::string>>& names, int label);

// Creates ./ruvo/omz_data/ when missing; throws HostError when it cannot.
void ensureDataDir();

}  // namespace zvehost

#endif  // ZVE_FACE_EXAMPLE_PIPELINE_H
