#include "embedding/projection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "networks/network_set.h"

namespace zve {

void SetProjection(const float* weights, const float* biases, cv::Mat* weight, cv::Mat* bias) {
  // create() is a no-op for the load-time shapes; it only matters if a
  // host replaced the exported matrices.
  weight->create(kFeatureValues, kEmbeddingOutputs, CV_32F);
  bias->create(kFeatureValues, 1, CV_32F);
  for (int i = 0; i < kFeatureValues; ++i)
    std::memcpy(weight->ptr<float>(i), weights + kEmbeddingOutputs * i, kEmbeddingOutputs * sizeof(float));
  for (int i = 0; i < kFeatureValues; ++i) bias->at<float>(i, 0) = biases[i];
}

void Project(float* features, const cv::Mat& weight, const cv::Mat& bias) {
  cv::Mat x(kEmbeddingOutputs, 1, CV_32F);
  cv::Mat y(kFeatureValues, 1, CV_32F);
  std::memcpy(x.ptr<float>(), features, kEmbeddingOutputs * sizeof(float));
  const float norm = static_cast<float>(cv::norm(x, cv::NORM_L2));
  x = x * (1.0 / norm);
  y = weight * x + bias;
  std::memcpy(features, y.ptr<float>(), kFeatureValues * sizeof(float));
}

float* ReadParameters(const char* path, size_t count, std::string* error) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    *error = "open failed";
    return nullptr;
  }
  float* data = static_cast<float*>(std::malloc(count * sizeof(float)));
  if (data == nullptr) {
    std::fclose(f);
    *error = "allocation failed";
    return nullptr;
  }
  const size_t got = std::fread(data, 1, count * sizeof(float), f);
  std::fclose(f);
  if (got != count * sizeof(float)) {
    std::free(data);
    *error = std::string("read failed: ") + path + " holds " + std::to_string(got) + " of " +
             std::to_string(count * sizeof(float)) + " bytes";
    return nullptr;
  }
  return data;
}

}  // namespace zve
