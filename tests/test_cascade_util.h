// Helpers for the detection and embedding tests: stand-in networks made
// with the model writer, a private /home/ubuntu/models for the fixed
// detection paths, and child processes whose stdout and exit status are
// captured.
#ifndef ZVE_FACE_TEST_CASCADE_UTIL_H
#define ZVE_FACE_TEST_CASCADE_UTIL_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_api.h"
#include "zve/model_writer.h"

namespace cascade_test {

using tflite::rt::kOpCast;
using tflite::rt::kOpFullyConnected;

// The fixed paths and map sizes are written out here on purpose rather than
// taken from the library's network set: the tests check the library against
// an independent copy of these facts.
constexpr const char* kModelsDir = "/home/ubuntu/models";
constexpr const char* kDetectionNames[7] = {"p1_det1.zve", "p2_det1.zve", "p3_det1.zve", "p4_det1.zve",
                                            "p5_det1.zve", "r_det2.zve",  "o_det3.zve"};

// Map rows and columns of the five proposal scales.
constexpr int kMapRows[5] = {139, 69, 33, 14, 5};
constexpr int kMapCols[5] = {187, 93, 45, 21, 8};

// A dense layer from the flattened float input to `units` outputs:
// output[u] = sum_k weights[u * inputs + k] * input[k] + bias[u].
struct Dense {
  std::vector<float> weights;
  std::vector<float> bias;
};

// A network whose input 0 is float32 [1, 3, W, H] (or `input_type` of
// `input_shape` when given) and whose outputs are dense layers of the
// flattened input (a CAST to float first for a non-float input).
inline std::vector<uint8_t> DenseNet(const std::vector<int>& input_shape, TfLiteType input_type,
                                     const std::vector<Dense>& layers) {
  zve::ModelWriter w;
  size_t inputs = 1;
  for (int d : input_shape) inputs *= static_cast<size_t>(d);
  const int in = w.AddTensor("input", input_type, input_shape);
  int x = in;
  if (input_type != kTfLiteFloat32) {
    x = w.AddTensor("as_float", kTfLiteFloat32, input_shape);
    tflite::rt::OpOptions cast;
    cast.in_data_type = input_type;
    cast.out_data_type = kTfLiteFloat32;
    w.AddOperator(kOpCast, {in}, {x}, cast);
  }
  std::vector<int> outs;
  for (size_t i = 0; i < layers.size(); ++i) {
    const int units = static_cast<int>(layers[i].bias.size());
    EXPECT_EQ(layers[i].weights.size(), static_cast<size_t>(units) * inputs);
    const int wt = w.AddTensor("w" + std::to_string(i), kTfLiteFloat32, {units, static_cast<int>(inputs)},
                               layers[i].weights.data(), layers[i].weights.size() * sizeof(float));
    const int b = w.AddTensor("b" + std::to_string(i), kTfLiteFloat32, {units}, layers[i].bias.data(),
                              layers[i].bias.size() * sizeof(float));
    const int out = w.AddTensor("out" + std::to_string(i), kTfLiteFloat32, {1, units});
    w.AddOperator(kOpFullyConnected, {x, wt, b}, {out});
    outs.push_back(out);
  }
  w.SetInputs({in});
  w.SetOutputs(outs);
  return w.Finish();
}

// Constant outputs: zero weights, the values as biases.
inline Dense Constant(const std::vector<float>& values, size_t inputs) {
  return Dense{std::vector<float>(values.size() * inputs, 0.0f), values};
}

// One hot proposal cell: map row and column, the two logits and the four
// offsets.
struct Cell {
  int row;
  int col;
  float not_face;
  float face;
  float dx1, dy1, dx2, dy2;
};

// A proposal network for scale s with input [1, 3, 1, 1] (the driver shrinks
// the frame to one pixel) and fixed maps: every position scores logits
// (0, -20) with zero offsets except the given cells.
inline std::vector<uint8_t> ProposalNet(int s, const std::vector<Cell>& cells) {
  const size_t rows = static_cast<size_t>(kMapRows[s]), cols = static_cast<size_t>(kMapCols[s]);
  const size_t plane = rows * cols;
  std::vector<float> logits(2 * plane, 0.0f), offsets(4 * plane, 0.0f);
  for (size_t i = 0; i < plane; ++i) logits[plane + i] = -20.0f;
  for (const Cell& c : cells) {
    const size_t at = static_cast<size_t>(c.col) * rows + static_cast<size_t>(c.row);  // column by column
    logits[at] = c.not_face;
    logits[plane + at] = c.face;
    offsets[at] = c.dx1;
    offsets[plane + at] = c.dy1;
    offsets[2 * plane + at] = c.dx2;
    offsets[3 * plane + at] = c.dy2;
  }
  return DenseNet({1, 3, 1, 1}, kTfLiteFloat32, {Constant(logits, 3), Constant(offsets, 3)});
}

// Index of channel c at canvas column x, row y in a packed W x H input.
inline size_t PackedIndex(int c, int x, int y, int W, int H) {
  return static_cast<size_t>(c) * W * H + static_cast<size_t>(x) * H + static_cast<size_t>(y);
}

// The float a byte packs to.
inline float Packed(int byte) { return static_cast<float>((byte - 127.5) * 0.0078125); }

// Logit of the face class that, against a not-a-face logit of 0, gives
// exactly probability p in the stages' single-precision softmax.
inline float FaceLogitFor(float p) {
  float l = static_cast<float>(std::log(p / (1.0 - p)));
  for (int step = 0; step < 1000; ++step) {
    const float e1 = std::exp(l);
    const float got = e1 / (e1 + std::exp(0.0f));
    if (got == p) return l;
    l = std::nextafter(l, got < p ? 1.0f : -1.0f);
  }
  ADD_FAILURE() << "no logit gives " << p;
  return l;
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// Gives this process its own mount namespace with an empty tmpfs on /home,
// so that /home/ubuntu/models can be filled with stand-ins without touching
// the real files and without other test processes seeing them. Done once per
// process; false (with the reason) when the namespace cannot be made.
inline bool PrivateModelsDir(std::string* why) {
  static int state = 0;  // 0 not tried, 1 ready, -1 failed
  static std::string reason;
  if (state == 0) {
    state = -1;
    if (unshare(CLONE_NEWNS) != 0) {
      reason = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("making / private: ") + std::strerror(errno);
    } else if (mount("zve_test_home", "/home", "tmpfs", 0, "size=256m") != 0) {
      reason = std::string("tmpfs on /home: ") + std::strerror(errno);
    } else if (mkdir("/home/ubuntu", 0755) != 0 || mkdir(kModelsDir, 0755) != 0) {
      reason = std::string("mkdir: ") + std::strerror(errno);
    } else {
      state = 1;
    }
  }
  if (why != nullptr) *why = reason;
  return state == 1;
}

inline std::string ModelPath(int index) { return std::string(kModelsDir) + "/" + kDetectionNames[index]; }

// Output of a child process: its exit status (-1 when it did not exit) and
// what it wrote to stdout.
struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs `body` in a forked child with stdout captured; a body that returns
// ends the child with status 0.
inline ChildResult RunChild(const std::function<void()>& body) {
  ChildResult result;
  char path[] = "/tmp/zve_child_out_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return result;
  }
  std::cout.flush();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    body();
    std::cout.flush();
    std::fflush(stdout);
    _exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  std::vector<uint8_t> bytes = ReadBytes(path);
  result.out.assign(bytes.begin(), bytes.end());
  close(fd);
  unlink(path);
  return result;
}

}  // namespace cascade_test

#endif  // ZVE_FACE_TEST_CASCADE_UTIL_H
