// The network files of the face library, made from the packaged pretrained
// MTCNN and MobileFaceNet graphs.
#ifndef ZVE_TOOLS_NETWORKS_H_
#define ZVE_TOOLS_NETWORKS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "model_data.h"
#include "networks/network_set.h"

namespace zve {
namespace tools {

// One proposal network: its file name, frame size W x H (ceil(640 s) x
// ceil(480 s)) and the size of its output maps, as the library's network set
// gives them.
struct ProposalScale {
  const char* file;
  int width;
  int height;
  int map_rows;
  int map_cols;
};
extern const ProposalScale kProposalScales[5];

constexpr int kRefineSize = zve::kRefineInputSize;
constexpr int kOutputSize = zve::kOutputInputSize;
constexpr int kEmbeddingSize = 112;
constexpr int kEmbeddingValues = 192;
using zve::kEmbeddingOutputs;

// P-Net for a W x H frame. Input 0: float32 [1, 3, W, H] (channel planes
// stored column by column), transposed to the [1, W, H, 3] the weights
// take. Output 0: the 2 class logits, output 1: the 4 box offsets, each as
// [1, C, W', H'] (plane, map column, map row).
std::vector<uint8_t> MakeProposalNet(const tflite::rt::ModelData& pnet, int width, int height, bool fuse_prelu);

// R-Net (size 24) or O-Net (size 48): input float32 [1, 3, size, size] in
// the same layout; outputs the class logits, the offsets and (O-Net) the
// landmarks.
std::vector<uint8_t> MakeStageNet(const tflite::rt::ModelData& net, int size, bool fuse_prelu);

// MobileFaceNet at batch 1 behind uint8 [1, 112, 112, 3] input, cast and
// scaled by (x - 127.5) * 0.0078125 in the graph; output float32 [1, 256]:
// the 192 embedding values, then zeros.
std::vector<uint8_t> MakeEmbeddingNet(const tflite::rt::ModelData& mfn, bool fuse_prelu);

// The packaged graph unchanged, with the pre-softmax logits added as graph
// output 0 in front of the original outputs (when `softmax_output` >= 0,
// the index among the original outputs of the spelled-out softmax).
std::vector<uint8_t> MakeReference(const tflite::rt::ModelData& net, int softmax_output);

}  // namespace tools
}  // namespace zve

#endif  // ZVE_TOOLS_NETWORKS_H_
