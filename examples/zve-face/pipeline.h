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

// The five facial points, in the output network's order: left eye, right
// eye, nose, left and right mouth corner ("left" is the picture's left).
constexpr int kLandmarks = 5;
using Landmarks = std::array<cv::Point2d, kLandmarks>;

// One detected face. box is in the picture's own pixels, not clipped
// (left, top, right, bottom, as floats); frameBox is the library's row;
// landmarks in picture pixels.
struct Face {
  cv::Rect2d box;
  std::array<int, 4> frameBox;
  Landmarks landmarks;
};

// The landmarks of one result row in frame pixels. The library hands out the
// output network's raw values (x 100000): five x, then five y, each a
// fraction of the square the output network was shown. That square is the
// refined box before the last box regression, which the host does not see;
// the square of side max(width, height) + 1 centred on the final box stands
// in for it (within the landmarks' own scatter on the test photographs).
Landmarks landmarksInFrame(const int box[4], const int raw[10]);

// mtcnn_init on first use; per picture the cascade driver ZVE_mtcnn_start
// on all_interpreters, the call mtcnn_run makes (same boxes), with a
// landmark array.
class Detector {
 public:
  // Throws HostError naming every detection network file that is missing.
  Detector();
  // Faces in the library's order (descending score), in picture pixels.
  std::vector<Face> detect(const cv::Mat& picture);
};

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

// lightencnn_ZVE_init once, ZVE_lightenedcnn_start per face.
class Embedder {
 public:
  // Throws HostError when ./ruvo/ lacks the network or a parameter file, or
  // when the network's input is not an 8-bit H x W x 3 image.
  Embedder();
  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The network input for one face: the picture warped so that the face's
  // landmarks land on kAlignTemplate (scaled to the input size), zero fill
  // outside the picture, RGB, continuous. Falls back to cropFace when the
  // landmarks are unusable (coincident, or far from the box's size).
  cv::Mat alignFace(const cv::Mat& picture, const Face& face, const CropVariant& v) const;
  // The square crop around the box, zero fill outside, resized, RGB.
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
