// Detection, cascade and embedding entries with their globals. The work is
// done in the private files beside this one (decoding/, geometry/,
// suppression/, crop/, input/, networks/, cascade/, embedding/); the entries
// here are the library's face to the host: they keep the exported names and
// signatures, and they alone print the failures and end the process.
#include "mtcnn_zve.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "cascade/cascade.h"
#include "crop/zero_fill_crop.h"
#include "decoding/proposal_decoding.h"
#include "embedding/face_input.h"
#include "embedding/projection.h"
#include "geometry/box_geometry.h"
#include "input/input_packing.h"
#include "networks/contracts.h"
#include "networks/loader.h"
#include "networks/network_set.h"
#include "suppression/suppression.h"

// Globals, built in this order at load and destroyed in reverse at unload.
cv::Mat mWeight(128, 256, CV_32F);
cv::Mat mBias(128, 1, CV_32F);
float* fc_weight_data = nullptr;
float* fc_bias_data = nullptr;
int64_t virt_addr = 0;

namespace {
// Set once the raw parameters have been copied into mWeight and mBias; the
// matrices are fixed from then on for the life of the process.
int gInitFC = 0;

// Every model built here, beside the interpreter built from it. Declared
// before all_interpreters so that it is destroyed after it.
zve::ModelRegistry gModels;
}  // namespace

std::vector<std::unique_ptr<tflite::Interpreter>> all_interpreters;

// ---------------------------------------------------------------------------
// The cascade's building blocks

void post(float* in, int n, float* out) { zve::FaceProbabilities(in, n, out); }

void SwapAxis0_2(float* in, float* out, int d0, int d1, int d2) { zve::SwapAxes02(in, out, d0, d1, d2); }

std::vector<FACE_BOUNDINGBOX> generateBoundingBox(output_info score, output_info reg, float scale, float threshold) {
  return zve::ProposalBoxes(score, reg, scale, threshold);
}

FACE_BOUNDINGBOX bbreg(FACE_BOUNDINGBOX box) { return zve::Regress(box); }

FACE_BOUNDINGBOX rerec(FACE_BOUNDINGBOX box) { return zve::Square(box); }

pad_info padding(FACE_BOUNDINGBOX box, int w, int h) { return zve::ClipToFrame(box, w, h); }

std::vector<int> ArgSort(float* values, int n) { return zve::AscendingOrder(values, n); }

std::vector<FACE_BOUNDINGBOX> NonMaximumSuppression(std::vector<FACE_BOUNDINGBOX> boxes, float threshold,
                                                    std::string method) {
  return zve::Suppress(boxes, threshold, method == "MIN" ? zve::OverlapMeasure::kMin : zve::OverlapMeasure::kUnion);
}

cv::Mat imageCropAndPaste(cv::Mat image, int srcX, int srcY, int dstX, int dstY, int cropWidth, int cropHeight,
                          int canvasWidth, int canvasHeight) {
  return zve::CropAndPaste(image, srcX, srcY, dstX, dstY, cropWidth, cropHeight, canvasWidth, canvasHeight);
}

void getFullyConnectedResult(float* features, float* weights, float* bias) {
  if (features == nullptr) return;
  if (gInitFC == 0) {
    if (weights == nullptr || bias == nullptr) return;
    zve::SetProjection(weights, bias, &mWeight, &mBias);
    gInitFC = 1;
  }
  zve::Project(features, mWeight, mBias);
}

// ---------------------------------------------------------------------------
// Detection

std::vector<std::unique_ptr<tflite::Interpreter>> mtcnn_ZVE_init() {
  std::vector<std::unique_ptr<tflite::Interpreter>> list;
  for (int i = 0; i < zve::kDetectionNets; ++i) {
    const std::string path = zve::DetectionPath(i);
    std::string message;
    std::unique_ptr<tflite::Interpreter> net = zve::LoadNetwork(path, &gModels, &message);
    if (!net) {
      std::cout << message << "\n";
      std::exit(-1);
    }
    const std::string err = zve::DetectionContractError(net.get(), i);
    if (!err.empty()) {
      std::cout << path << ": " << err << "\n";
      std::exit(-1);
    }
    list.push_back(std::move(net));
  }
  return list;
}

void mtcnn_init() {
  std::vector<std::unique_ptr<tflite::Interpreter>> fresh = mtcnn_ZVE_init();
  std::vector<const tflite::Interpreter*> old;
  for (const auto& p : all_interpreters) old.push_back(p.get());
  // The new set goes in first; the old interpreters die with the
  // assignment, and only then their models.
  all_interpreters = std::move(fresh);
  zve::ForgetModels(old, &gModels);
}

int mtcnn_run(unsigned char* frame, int* count, int (*boxes)[4]) {
  // The call's own result arrays, zero-filled.
  std::unique_ptr<int[][4]> rows(new int[zve::kMaxFaces][4]());
  std::unique_ptr<int[][10]> marks(new int[zve::kMaxFaces][10]());
  // Wraps the caller's memory; a null frame is refused here by the matrix
  // library's assertion, before anything is written.
  cv::Mat image(zve::kFrameHeight, zve::kFrameWidth, CV_8UC3, frame, 3 * zve::kFrameWidth);
  int found = 0;
  ZVE_mtcnn_start(image, &found, rows.get(), &all_interpreters, marks.get());
  if (found > zve::kMaxFaces) found = zve::kMaxFaces;
  if (boxes == nullptr) found = 0;
  for (int i = 0; i < found; ++i)
    for (int k = 0; k < 4; ++k) boxes[i][k] = rows[i][k];
  if (count != nullptr) *count = found;
  return 0;
}

void mtcnn_destroy() {}

void ZVE_mtcnn_start(cv::Mat image, int* count, int (*boxes)[4],
                     std::vector<std::unique_ptr<tflite::Interpreter>>* interpreters, int (*landmarks)[10]) {
  const std::vector<FACE_BOUNDINGBOX> faces = zve::DetectFaces(image, interpreters, std::cout);
  zve::WriteFaceRows(faces, count, boxes, landmarks);
}

// ---------------------------------------------------------------------------
// Embedding

std::vector<std::unique_ptr<tflite::Interpreter>> lightencnn_ZVE_init() {
  std::vector<std::unique_ptr<tflite::Interpreter>> set;
  const std::string path = zve::EmbeddingFolderPath(zve::kEmbeddingFileName);
  std::string message;
  std::unique_ptr<tflite::Interpreter> net = zve::LoadNetwork(path, &gModels, &message);
  if (!net) {
    std::cout << message << "\n";
    std::exit(-1);
  }
  const std::string err = zve::EmbeddingContractError(net.get());
  if (!err.empty()) {
    std::cout << path << ": " << err << "\n";
    std::exit(-1);
  }
  set.push_back(std::move(net));

  // The projection must never run on parameters that were not read: a
  // missing or short file ends the process like the other failures.
  auto read_params = [](const char* name, const char* file, size_t count) {
    const std::string param_path = zve::EmbeddingFolderPath(file);
    std::string error;
    float* data = zve::ReadParameters(param_path.c_str(), count, &error);
    if (data == nullptr) {
      std::cout << "Fully connected " << name << " " << error << "\n";
      std::exit(-1);
    }
    return data;
  };
  // A later initialisation reads into new buffers; the earlier ones are
  // never released (a host may still hold them) but stay reachable from a
  // holder that is never destroyed.
  static std::vector<float*>* retired = new std::vector<float*>();
  float* bias = read_params("bias", zve::kFcBiasFileName, zve::kFeatureValues);
  float* weight = read_params("weight", zve::kFcWeightFileName, zve::kFeatureValues * zve::kEmbeddingOutputs);
  for (float* old : {fc_bias_data, fc_weight_data})
    if (old != nullptr) retired->push_back(old);
  fc_bias_data = bias;
  fc_weight_data = weight;
  return set;
}

void ZVE_lightenedcnn_start(cv::Mat face, float* features,
                            std::vector<std::unique_ptr<tflite::Interpreter>>* interpreters) {
  static std::vector<std::unique_ptr<tflite::Interpreter>> none;
  // The bounds test of the vector's at(): an empty set throws to the host.
  tflite::Interpreter* net = (interpreters != nullptr ? *interpreters : none).at(0).get();
  const std::string err = zve::EmbeddingContractError(net);
  if (!err.empty()) {
    std::cout << "Embedding network: " << err << "\n";
    return;
  }
  TfLiteTensor* in = net->input_tensor(0);
  const std::string misfit = zve::FaceInputError(face, in);
  if (!misfit.empty()) {
    std::cout << misfit << "\n";
    return;
  }
  if (features == nullptr) return;
  zve::CopyFaceToInput(face, in);
  if (net->Invoke() != kTfLiteOk) std::cout << "Failed to invoke tflite!\n";
  std::memcpy(features, net->typed_output_tensor<float>(0), zve::kEmbeddingOutputs * sizeof(float));
  getFullyConnectedResult(features, fc_weight_data, fc_bias_data);
}
