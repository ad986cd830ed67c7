// The embedding entries on a stand-in network: input uint8 [1, 4, 4, 3],
// output a dense layer of 256 values; the fully connected parameter files
// are written by the test. The projection copies its parameters once per
// process, so every test here writes the same files.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "mtcnn_zve.h"
#include "test_cascade_util.h"
#include "test_util.h"

namespace {

using namespace cascade_test;

constexpr int kInputs = 4 * 4 * 3;

float NetWeight(int u, int k) { return static_cast<float>(((u * 7 + k * 3) % 11) - 5) * 0.01f; }
float NetBias(int u) { return 0.001f * static_cast<float>(u); }
float FcWeight(int i, int j) { return static_cast<float>(((i + 2 * j) % 5) - 2) * 0.1f; }
float FcBias(int i) { return 0.01f * static_cast<float>(i); }

std::vector<uint8_t> EmbeddingNet(TfLiteType input_type = kTfLiteUInt8, int units = 256) {
  Dense d;
  for (int u = 0; u < units; ++u) {
    for (int k = 0; k < kInputs; ++k) d.weights.push_back(NetWeight(u, k));
    d.bias.push_back(NetBias(u));
  }
  return DenseNet({1, 4, 4, 3}, input_type, {d});
}

std::vector<uint8_t> FloatsToBytes(const std::vector<float>& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
  return std::vector<uint8_t>(p, p + v.size() * sizeof(float));
}

std::vector<uint8_t> FcWeights() {
  std::vector<float> w;
  for (int i = 0; i < 128; ++i)
    for (int j = 0; j < 256; ++j) w.push_back(FcWeight(i, j));
  return FloatsToBytes(w);
}

std::vector<uint8_t> FcBiases() {
  std::vector<float> b;
  for (int i = 0; i < 128; ++i) b.push_back(FcBias(i));
  return FloatsToBytes(b);
}

// Writes the embedding network and both parameter files under ./ruvo/.
void WriteEmbeddingFiles() {
  ASSERT_TRUE(WriteBytes("ruvo/LightenedCNN_deploy_O1.zve", EmbeddingNet()));
  ASSERT_TRUE(WriteBytes("ruvo/fc_weight.bin", FcWeights()));
  ASSERT_TRUE(WriteBytes("ruvo/fc_bias.bin", FcBiases()));
}

cv::Mat Face() {
  cv::Mat face(4, 4, CV_8UC3);
  for (int i = 0; i < kInputs; ++i) face.data[i] = static_cast<unsigned char>(17 * i + 3);
  return face;
}

// What the stand-in and the projection give for `face`, in double precision.
std::vector<double> Expected(const cv::Mat& face) {
  std::vector<double> raw(256), out(256);
  for (int u = 0; u < 256; ++u) {
    double s = NetBias(u);
    for (int k = 0; k < kInputs; ++k) s += static_cast<double>(NetWeight(u, k)) * face.data[k];
    raw[static_cast<size_t>(u)] = s;
  }
  double norm = 0;
  for (double v : raw) norm += v * v;
  norm = std::sqrt(norm);
  for (int i = 0; i < 128; ++i) {
    double s = FcBias(i);
    for (int j = 0; j < 256; ++j) s += static_cast<double>(FcWeight(i, j)) * raw[static_cast<size_t>(j)] / norm;
    out[static_cast<size_t>(i)] = s;
  }
  for (int i = 128; i < 256; ++i) out[static_cast<size_t>(i)] = raw[static_cast<size_t>(i)];
  return out;
}

TEST(Embedding, FeaturesAreTheProjectedNetworkOutputs) {
  TempWorkDir dir;
  WriteEmbeddingFiles();
  std::vector<std::unique_ptr<tflite::Interpreter>> set = lightencnn_ZVE_init();
  ASSERT_EQ(set.size(), 1u);
  ASSERT_NE(fc_weight_data, nullptr);
  ASSERT_NE(fc_bias_data, nullptr);
  EXPECT_FLOAT_EQ(fc_weight_data[256 * 3 + 7], FcWeight(3, 7));
  EXPECT_FLOAT_EQ(fc_bias_data[127], FcBias(127));

  const cv::Mat face = Face();
  const std::vector<double> want = Expected(face);
  std::vector<float> features(256, -1.0f);
  ZVE_lightenedcnn_start(face, features.data(), &set);
  for (int i = 0; i < 256; ++i) EXPECT_NEAR(features[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 2e-4) << i;

  std::vector<float> again(256, -2.0f);
  ZVE_lightenedcnn_start(face, again.data(), &set);
  EXPECT_EQ(again, features);

  // A region of a larger image (rows not contiguous) embeds as its copy.
  cv::Mat big(10, 12, CV_8UC3, cv::Scalar(9, 9, 9));
  face.copyTo(big(cv::Rect(5, 3, 4, 4)));
  const cv::Mat roi = big(cv::Rect(5, 3, 4, 4));
  ASSERT_FALSE(roi.isContinuous());
  std::vector<float> from_roi(256, -3.0f);
  ZVE_lightenedcnn_start(roi, from_roi.data(), &set);
  EXPECT_EQ(from_roi, features);

  // A second initialisation gives a working second set and fresh buffers.
  float* old_weights = fc_weight_data;
  std::vector<std::unique_ptr<tflite::Interpreter>> second = lightencnn_ZVE_init();
  EXPECT_NE(fc_weight_data, old_weights);
  std::vector<float> from_second(256, -4.0f);
  ZVE_lightenedcnn_start(face, from_second.data(), &second);
  EXPECT_EQ(from_second, features);
}

TEST(Embedding, RefusesAFaceOfTheWrongSize) {
  TempWorkDir dir;
  WriteEmbeddingFiles();
  std::vector<std::unique_ptr<tflite::Interpreter>> set = lightencnn_ZVE_init();
  struct Case {
    const char* what;
    cv::Mat face;
  } cases[] = {
      {"one column more", cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"one channel", cv::Mat(4, 4, CV_8UC1, cv::Scalar(1))},
      {"same bytes, 16-bit", cv::Mat(4, 2, CV_16UC3, cv::Scalar(1, 2, 3))},
      {"empty", cv::Mat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> features(256, 42.0f);
    testing::internal::CaptureStdout();
    ZVE_lightenedcnn_start(c.face, features.data(), &set);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("embedding input of 48 bytes"), std::string::npos) << out;
    EXPECT_EQ(features, std::vector<float>(256, 42.0f));
  }
}

TEST(Embedding, EmptySetRaisesOutOfRange) {
  std::vector<std::unique_ptr<tflite::Interpreter>> none;
  std::vector<float> features(256, 7.0f);
  EXPECT_THROW(ZVE_lightenedcnn_start(Face(), features.data(), &none), std::out_of_range);
  EXPECT_EQ(features, std::vector<float>(256, 7.0f));
}

// Initialisation failures end the process after one line on stdout.
TEST(Embedding, InitialisationFailuresEndTheProcess) {
  const std::vector<uint8_t> float_input = EmbeddingNet(kTfLiteFloat32);
  const std::vector<uint8_t> few_outputs = EmbeddingNet(kTfLiteUInt8, 100);
  std::vector<uint8_t> short_weights = FcWeights();
  short_weights.resize(131068);
  struct Case {
    const char* what;
    const char* file;  // replaced, or removed when bytes is null
    const std::vector<uint8_t>* bytes;
    const char* also_removed;  // a second file removed, or null
    std::string out;
  } cases[] = {
      {"model missing (parameter files not opened)", "ruvo/LightenedCNN_deploy_O1.zve", nullptr, "ruvo/fc_bias.bin",
       "\nFailed to mmap model \n"},
      {"bias file missing", "ruvo/fc_bias.bin", nullptr, nullptr, "Fully connected bias open failed\n"},
      {"weight file missing", "ruvo/fc_weight.bin", nullptr, nullptr, "Fully connected weight open failed\n"},
      {"weight file short", "ruvo/fc_weight.bin", &short_weights, nullptr,
       "Fully connected weight read failed: ./ruvo/fc_weight.bin holds 131068 of 131072 bytes\n"},
      {"float input", "ruvo/LightenedCNN_deploy_O1.zve", &float_input, nullptr,
       "./ruvo/LightenedCNN_deploy_O1.zve: input 0 is not uint8\n"},
      {"100 outputs", "ruvo/LightenedCNN_deploy_O1.zve", &few_outputs, nullptr,
       "./ruvo/LightenedCNN_deploy_O1.zve: output 0 holds 100 floats, needs 256\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempWorkDir dir;
    WriteEmbeddingFiles();
    if (c.bytes == nullptr) ASSERT_EQ(unlink(c.file), 0);
    else ASSERT_TRUE(WriteBytes(c.file, *c.bytes));
    if (c.also_removed != nullptr) {
      ASSERT_EQ(unlink(c.also_removed), 0);
    }
    const ChildResult r = RunChild([] { lightencnn_ZVE_init(); });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
