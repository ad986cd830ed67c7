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
// The folders are spelt as macros so that the whole paths below are string
// literals too: hosts (libzve_face_host's files.cpp) take them as constants,
// with nothing to initialise at load time.
#define ZVE_DETECTION_FOLDER "/home/ubuntu/models"
#define ZVE_EMBEDDING_FOLDER "ruvo"
#define ZVE_DATA_FOLDER "./" ZVE_EMBEDDING_FOLDER "/omz_data"
constexpr const char* kDetectionFolder = ZVE_DETECTION_FOLDER;
constexpr const char* kDetectionFileNames[kDetectionNets] = {"p1_det1.zve", "p2_det1.zve", "p3_det1.zve", "p4_det1.zve",
                                                             "p5_det1.zve", "r_det2.zve",  "o_det3.zve"};
constexpr const char* kDetectionPaths[kDetectionNets] = {
    ZVE_DETECTION_FOLDER "/p1_det1.zve", ZVE_DETECTION_FOLDER "/p2_det1.zve", ZVE_DETECTION_FOLDER "/p3_det1.zve",
    ZVE_DETECTION_FOLDER "/p4_det1.zve", ZVE_DETECTION_FOLDER "/p5_det1.zve", ZVE_DETECTION_FOLDER "/r_det2.zve",
    ZVE_DETECTION_FOLDER "/o_det3.zve"};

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
constexpr const char* kEmbeddingFolder = ZVE_EMBEDDING_FOLDER;
constexpr const char* kEmbeddingFileName = "LightenedCNN_deploy_O1.zve";
constexpr const char* kFcWeightFileName = "fc_weight.bin";
constexpr const char* kFcBiasFileName = "fc_bias.bin";
constexpr const char* kEmbeddingPath = "./" ZVE_EMBEDDING_FOLDER "/LightenedCNN_deploy_O1.zve";
constexpr const char* kFcWeightPath = "./" ZVE_EMBEDDING_FOLDER "/fc_weight.bin";
constexpr const char* kFcBiasPath = "./" ZVE_EMBEDDING_FOLDER "/fc_bias.bin";

// The identification files, in the data folder under the embedding folder,
// and the files the hosts keep beside them.
constexpr const char* kDataFolder = ZVE_DATA_FOLDER;
constexpr const char* kFeatureFile = ZVE_DATA_FOLDER "/face_features.txt";
constexpr const char* kSvmModelFile = ZVE_DATA_FOLDER "/svm_net.yaml";
constexpr const char* kLabelFile = ZVE_DATA_FOLDER "/svm_labels.txt";
constexpr const char* kNamesFile = ZVE_DATA_FOLDER "/names.txt";
constexpr const char* kThresholdsFile = ZVE_DATA_FOLDER "/thresholds.txt";

// "/home/ubuntu/models/p1_det1.zve" and the others, by list index.
inline std::string DetectionPath(int index) { return kDetectionPaths[index]; }
// "./ruvo/" followed by `name`.
inline std::string EmbeddingFolderPath(const char* name) { return std::string("./") + kEmbeddingFolder + "/" + name; }

// Values of the embedding network's output, and of the projection.
constexpr int kEmbeddingOutputs = 256;
constexpr int kFeatureValues = 128;

}  // namespace zve

#endif  // ZVE_FACE_NETWORKS_NETWORK_SET_H
