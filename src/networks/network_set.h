// The network set and the fixed paths of the library, in one place: the
// library, the network-file tool and the benchmarks read them from here.
#ifndef ZVE_FACE_NETWORKS_NETWORK_SET_H
#define ZVE_FACE_NETWORKS_NETWORK_SET_H

#include <cstddef>
#include <string>

namespace zve {

// The frame every detection call takes: 640 x 480, three 8-bit channels.
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
// Rows a detection call writes at most.
constexpr int kMaxFaces = 1000;

// The seven detection networks: five proposal scales, then the refinement
// and output networks, in the order of the detection interpreter list.
constexpr int kProposalNets = 5;
constexpr int kRefineNet = 5;
constexpr int kOutputNet = 6;
constexpr int kDetectionNets = 7;
constexpr const char* kDetectionFolder = "/home/ubuntu/models";
constexpr const char* kDetectionFileNames[kDetectionNets] = {"p1_det1.zve", "p2_det1.zve", "p3_det1.zve",
                                                             "p4_det1.zve", "p5_det1.zve", "r_det2.zve",
                                                             "o_det3.zve"};

// One proposal scale: the network's input (the frame resized to
// ceil(640 s) x ceil(480 s)) and its output maps, a 12 x 12 window at
// stride 2 over that input. Scale 4 resizes to 26 x 20, which gives 8 map
// columns and 5 rows.
struct ProposalShape {
  int input_width;
  int input_height;
  int map_rows;
  int map_cols;
};
constexpr ProposalShape kProposalShapes[kProposalNets] = {
    {384, 288, 139, 187}, {196, 147, 69, 93}, {100, 75, 33, 45}, {51, 38, 14, 21}, {26, 20, 5, 8}};

// Square inputs of the refinement and output networks.
constexpr int kRefineInputSize = 24;
constexpr int kOutputInputSize = 48;

// The embedding network and the projection's parameter files, in a folder
// relative to the working directory.
constexpr const char* kEmbeddingFolder = "ruvo";
constexpr const char* kEmbeddingFileName = "LightenedCNN_deploy_O1.zve";
constexpr const char* kFcWeightFileName = "fc_weight.bin";
constexpr const char* kFcBiasFileName = "fc_bias.bin";

// The identification files, under the embedding folder.
constexpr const char* kFeatureFile = "./ruvo/omz_data/face_features.txt";
constexpr const char* kSvmModelFile = "./ruvo/omz_data/svm_net.yaml";
constexpr const char* kLabelFile = "./ruvo/omz_data/svm_labels.txt";

// "/home/ubuntu/models/p1_det1.zve" and the others, by list index.
inline std::string DetectionPath(int index) {
  return std::string(kDetectionFolder) + "/" + kDetectionFileNames[index];
}
// "./ruvo/" followed by `name`.
inline std::string EmbeddingFolderPath(const char* name) {
  return std::string("./") + kEmbeddingFolder + "/" + name;
}

// Values of the embedding network's output, and of the projection.
constexpr int kEmbeddingOutputs = 256;
constexpr int kFeatureValues = 128;

}  // namespace zve

#endif  // ZVE_FACE_NETWORKS_NETWORK_SET_H
