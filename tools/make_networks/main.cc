// make_networks: writes the face library's network and parameter files from
// the packaged pretrained graphs, then checks them against those graphs.
//
//   make_networks --assets DIR [--out DIR] [--no-check] [--no-fuse]
//                 [--tolerance T]
//
// DIR/expo/ holds pnet.tflite, rnet.tflite, onet.tflite and
// MobileFaceNet.tflite; DIR/photos/ the test photographs (for the checks).
// The output folder receives p1_det1.zve ... p5_det1.zve, r_det2.zve,
// o_det3.zve and ruvo/ with LightenedCNN_deploy_O1.zve, fc_weight.bin and
// fc_bias.bin.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "checks.h"
#include "graph_rebuild.h"
#include "networks.h"
#include "projection.h"
#include "zve/model_reader.h"

namespace {

using namespace zve::tools;

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: make_networks --assets DIR [--out DIR] [--no-check] [--no-fuse] [--tolerance T]\n"
               "  --assets DIR   folder with expo/*.tflite and photos/\n"
               "  --out DIR      where to write the files (default: networks)\n"
               "  --no-check     write the files without comparing them to the packaged graphs\n"
               "  --no-fuse      keep PReLU spelled out as the packaged graphs have it\n"
               "  --tolerance T  largest accepted output difference (default 1e-4)\n");
}

void MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  std::printf("wrote %-40s %8zu bytes\n", path.c_str(), bytes.size());
}

std::unique_ptr<tflite::rt::ModelData> Read(const std::string& path) {
  std::string error;
  auto model = zve::ReadModelFile(path, &error);
  if (!model) throw std::runtime_error(error.empty() ? "cannot read " + path : error);
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  std::string assets, out = "networks";
  bool check = true, fuse = true;
  double tolerance = 1e-4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "make_networks: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--assets") {
      assets = value();
    } else if (a == "--out") {
      out = value();
    } else if (a == "--no-check") {
      check = false;
    } else if (a == "--no-fuse") {
      fuse = false;
    } else if (a == "--tolerance") {
      char* end = nullptr;
      const std::string v = value();
      tolerance = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(tolerance >= 0)) {
        std::fprintf(stderr, "make_networks: bad tolerance '%s'\n", v.c_str());
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "make_networks: unknown argument '%s'\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (assets.empty()) {
    Usage(stderr);
    return 2;
  }

  try {
    SourceGraphs src;
    src.pnet = Read(assets + "/expo/pnet.tflite");
    src.rnet = Read(assets + "/expo/rnet.tflite");
    src.onet = Read(assets + "/expo/onet.tflite");
    src.mfn = Read(assets + "/expo/MobileFaceNet.tflite");

    const std::string ruvo = out + "/" + zve::kEmbeddingFolder;
    MakeDirectory(out);
    MakeDirectory(ruvo);
    for (const ProposalScale& s : kProposalScales)
      WriteBytes(out + "/" + s.file, MakeProposalNet(*src.pnet, s.width, s.height, fuse));
    WriteBytes(out + "/" + zve::kDetectionFileNames[zve::kRefineNet], MakeStageNet(*src.rnet, kRefineSize, fuse));
    WriteBytes(out + "/" + zve::kDetectionFileNames[zve::kOutputNet], MakeStageNet(*src.onet, kOutputSize, fuse));
    WriteBytes(ruvo + "/" + zve::kEmbeddingFileName, MakeEmbeddingNet(*src.mfn, fuse));
    std::string error;
    if (!WriteFloats(ruvo + "/" + zve::kFcWeightFileName, ProjectionWeights(), &error) ||
        !WriteFloats(ruvo + "/" + zve::kFcBiasFileName, ProjectionBias(), &error))
      throw std::runtime_error(error);
    std::printf("wrote %s/%s/%s and %s (seed %llu)\n", out.c_str(), zve::kEmbeddingFolder, zve::kFcWeightFileName,
                zve::kFcBiasFileName, static_cast<unsigned long long>(kProjectionSeed));

    if (!check) return 0;
    const CheckResult result = RunChecks(src, out, assets + "/photos", tolerance);
    std::printf("largest difference from the packaged graphs: %.3g (tolerance %.3g)\n", result.max_difference,
                tolerance);
    if (!result.passed) {
      std::fprintf(stderr, "make_networks: %zu check(s) failed\n", result.failures.size());
      return 1;
    }
    std::printf("all checks passed\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_networks: %s\n", e.what());
    return 1;
  }
  return 0;
}
