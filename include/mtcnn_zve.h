// Detection cascade, box machinery and fully connected projection of
// libzve_face.so.
//
// Threads: nothing here takes a lock. The box functions (post, SwapAxis0_2,
// generateBoundingBox, ArgSort, NonMaximumSuppression, bbreg, rerec, padding,
// imageCropAndPaste) touch only their arguments and may run concurrently on
// distinct buffers. Everything that touches a global (getFullyConnectedResult,
// the network entries) is not thread-safe: the host makes those calls one at
// a time.
#ifndef ZVE_FACE_MTCNN_ZVE_H
#define ZVE_FACE_MTCNN_ZVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tensorflow/lite/interpreter.h"

#include "zve_face_export.h"

// One candidate face: corners in frame pixels (both ends inclusive), the
// score of the network that last scored it, its four regression offsets (in
// units of box width / height) and, after the output stage, ten landmark
// values. Plain value record; owns nothing.
struct FACE_BOUNDINGBOX {
  float xmin;
  float ymin;
  float xmax;
  float ymax;
  float score;
  float dxmin;
  float dymin;
  float dxmax;
  float dymax;
  float landmark[10];
};

// Result of padding(): the frame rectangle [src_x, src_x_end] x
// [src_y, src_y_end] and the canvas rectangle [dst_x, dst_x_end] x
// [dst_y, dst_y_end] it lands on (0-based, inclusive), plus the canvas size.
struct pad_info {
  float src_x;
  float src_y;
  float dst_x;
  float dst_y;
  float dst_x_end;
  float dst_y_end;
  float src_x_end;
  float src_y_end;
  float box_w;
  float box_h;
};

// One proposal output map: planes of height x width floats, each stored
// column by column (value at row r, column c of plane p is
// data[p*height*width + c*height + r]). Does not own data.
struct output_info {
  int height;
  int width;
  float* data;
};

// One map position that passed the score threshold.
struct score_info {
  int row;
  int col;
  float score;
  float dxmin;
  float dymin;
  float dxmax;
  float dymax;
};

// Two-class softmax of a proposal network's class planes.
// requires: in holds n floats (first n/2 background logits, next n/2 face
//   logits); out has room for n/2 floats; n <= 0 writes nothing.
// ensures: out[k] = e[n/2+k] / (e[k] + e[n/2+k]) with e = expf(in), single
//   precision, no max subtraction (an overflowing face logit gives NaN).
//   in is not changed.
ZVE_EXPORT void post(float* in, int n, float* out);

// Exchanges axes 0 and 2 of a d0 x d1 x d2 array (last index fastest):
// out[k*d0*d1 + j*d0 + i] = in[i*d1*d2 + j*d2 + k].
// requires: in and out are distinct buffers of d0*d1*d2 floats.
// ensures: every element copied once; nothing written if a size is <= 0.
ZVE_EXPORT void SwapAxis0_2(float* in, float* out, int d0, int d1, int d2);

// Decodes one proposal run into boxes, in scan order (rows outer, columns
// inner). Keeps positions with score >= threshold (NaN never passes); the
// 12 x 12 cell of position (r, c) at stride 2 is projected back with the scale
// rounded to five decimals. landmark is zero.
// requires: score has one plane, reg four planes (offsets for xmin, ymin,
//   xmax, ymax) of the same height and width.
// ensures: empty result for a map with height or width <= 0, a null data
//   pointer, or maps of different shapes; neither map is changed.
ZVE_EXPORT std::vector<FACE_BOUNDINGBOX> generateBoundingBox(output_info score, output_info reg, float scale,
                                                             float threshold);

// Indices 0..n-1 ordered by ascending values[i] (no order among equal
// values). requires: no NaN among the values. n <= 0 gives an empty result.
ZVE_EXPORT std::vector<int> ArgSort(float* values, int n);

// Greedy non-maximum suppression. Repeatedly takes the best-scored box left
// and drops every remaining box whose overlap with it exceeds threshold (or
// is NaN). method "MIN" (exactly) measures intersection over the smaller
// area; any other string intersection over union. Boxes are inclusive, so
// areas are (xmax - xmin + 1) * (ymax - ymin + 1). Single precision.
// ensures: the kept boxes, whole, in descending score.
ZVE_EXPORT std::vector<FACE_BOUNDINGBOX> NonMaximumSuppression(std::vector<FACE_BOUNDINGBOX> boxes, float threshold,
                                                               std::string method);

// Moves the corners by the box's own offsets times its inclusive width /
// height (single precision). Other fields unchanged.
ZVE_EXPORT FACE_BOUNDINGBOX bbreg(FACE_BOUNDINGBOX box);

// The square around the box's centre whose side is the longer of
// xmax - xmin and ymax - ymin (no + 1). Other fields unchanged; no rounding.
ZVE_EXPORT FACE_BOUNDINGBOX rerec(FACE_BOUNDINGBOX box);

// Clips a box against a w x h frame. Reads only the four corners. For a box
// wholly outside the frame the destination range comes out empty or beyond
// the canvas; imageCropAndPaste() then copies nothing.
ZVE_EXPORT pad_info padding(FACE_BOUNDINGBOX box, int w, int h);

// A new canvasHeight x canvasWidth CV_8UC3 zero image onto which the
// cropWidth x cropHeight rectangle of image at (srcX, srcY) is pasted at
// (dstX, dstY), byte for byte.
// requires (for a full paste): image is CV_8UC3 and both rectangles lie
//   inside their images.
// ensures: never reads or writes outside either image: the rectangle is
//   clipped to both, and what lies outside stays zero; a rectangle that
//   misses either image, or a source that is not CV_8UC3, pastes nothing.
//   A canvas size <= 0 gives an empty Mat. The result owns its pixels; image
//   is only read.
ZVE_EXPORT cv::Mat imageCropAndPaste(cv::Mat image, int srcX, int srcY, int dstX, int dstY, int cropWidth,
                                     int cropHeight, int canvasWidth, int canvasHeight);

// Fully connected projection of a 256-value embedding to 128 values:
// features[0..127] = mWeight * (x / |x|_2) + mBias, x = features[0..255].
// requires: features holds 256 floats. On the first call in the process
//   weights (32768 floats, row-major 128 x 256) and bias (128 floats) are
//   copied into mWeight and mBias; later calls do not read them.
// ensures: features[128..255] untouched. An all-zero input gives 128 NaN.
//   A null features does nothing; a null weights or bias before the first
//   copy does nothing (features untouched).
// Not thread-safe (shares mWeight, mBias and the one-time copy).
ZVE_EXPORT void getFullyConnectedResult(float* features, float* weights, float* bias);

// Fully connected parameters: 128 x 256 and 128 x 1 CV_32F, created at load.
extern ZVE_EXPORT cv::Mat mWeight;
extern ZVE_EXPORT cv::Mat mBias;
// Raw parameter buffers read by the embedding initialisation; null until
// then, never released.
extern ZVE_EXPORT float* fc_weight_data;
extern ZVE_EXPORT float* fc_bias_data;
// Exported for hosts that expect it; 0, never read or written by the library.
extern ZVE_EXPORT int64_t virt_addr;

// Detection and embedding networks
//
// None of these functions is thread-safe: they share all_interpreters, the
// model holder and the fully connected state, and the host makes its calls
// one at a time.

extern "C" {
// Loads the seven detection networks (mtcnn_ZVE_init) into all_interpreters;
// the interpreters held before are destroyed once the new set is in place.
// Ends the process with exit(-1) after one line on stdout on any load
// failure, including a network that breaks its tensor contract.
ZVE_EXPORT void mtcnn_init();

// Detects faces in one 640 x 480 frame of BGR bytes (rows of 1920 bytes,
// read only, not copied). requires: mtcnn_init has run (otherwise
// std::out_of_range, nothing written); boxes has room for 1000 rows.
// ensures: returns 0; *count = number of rows written (at most 1000); rows
//   0..*count-1 of boxes hold left, top, right, bottom of each face in
//   descending score (may reach outside the frame); later rows untouched.
//   A null frame throws cv::Exception with nothing written.
ZVE_EXPORT int mtcnn_run(unsigned char* frame, int* count, int (*boxes)[4]);

// No effect: the networks stay loaded and mtcnn_run keeps working.
ZVE_EXPORT void mtcnn_destroy();
}

// The cascade driver: proposal networks 0..4, refinement 5, output 6 of
// *interpreters. Writes *count (at most 1000), rows 0..*count-1 of boxes and,
// when landmarks is not null, of landmarks (raw landmark outputs x 100000,
// truncated). Result ints saturate instead of overflowing. Candidates whose
// corners are not finite or absurdly far out, or whose crop would have no
// pixel of the frame, are skipped. Throws std::out_of_range (nothing
// written) when the list lacks a network a stage needs.
ZVE_EXPORT void ZVE_mtcnn_start(cv::Mat image, int* count, int (*boxes)[4],
                                std::vector<std::unique_ptr<tflite::Interpreter>>* interpreters, int (*landmarks)[10]);

// Loads the seven detection networks from /home/ubuntu/models/ in driver
// order, each checked against its tensor contract; does not touch
// all_interpreters. Each model is kept alive beside its interpreter.
ZVE_EXPORT std::vector<std::unique_ptr<tflite::Interpreter>> mtcnn_ZVE_init();

// The detection set used by mtcnn_run; empty until mtcnn_init.
extern ZVE_EXPORT std::vector<std::unique_ptr<tflite::Interpreter>> all_interpreters;

// Loads ./ruvo/LightenedCNN_deploy_O1.zve (input uint8, output 0 at least
// 256 floats) and the fully connected parameters ./ruvo/fc_bias.bin (512
// bytes) and ./ruvo/fc_weight.bin (131072 bytes) into fresh buffers
// fc_bias_data / fc_weight_data. Returns a set of one interpreter, owned by
// the host. Any failure, a missing or short parameter file included, prints
// one line on stdout and ends the process with exit(-1).
ZVE_EXPORT std::vector<std::unique_ptr<tflite::Interpreter>> lightencnn_ZVE_init();

// Embeds one face: copies its bytes (rows, pixels, channels) into input
// tensor 0 of (*interpreters)[0], runs it, copies the 256 outputs into
// features and projects the first 128 (getFullyConnectedResult).
// requires: features holds 256 floats. An empty set throws std::out_of_range
// before anything is touched; a face that is not 8-bit or whose byte size is
// not the input tensor's is refused with one line on stdout and features
// left as they were.
ZVE_EXPORT void ZVE_lightenedcnn_start(cv::Mat face, float* features,
                                       std::vector<std::unique_ptr<tflite::Interpreter>>* interpreters);

#endif  // ZVE_FACE_MTCNN_ZVE_H
