#include "networks/contracts.h"

#include <cstddef>

#include "networks/network_set.h"

namespace zve {

namespace {

// Values of the outputs that the driver reads from the refinement and output
// networks.
constexpr size_t kStageOutputs[3] = {2, 4, 10};

// Describes the first way in which tensor `t` falls short of `count` float32
// values, or returns an empty string.
std::string ShortOfFloats(const TfLiteTensor* t, const char* what, size_t count) {
  if (t == nullptr) return std::string(what) + " is missing";
  if (t->type != kTfLiteFloat32) return std::string(what) + " is not float32";
  if (t->data.raw == nullptr) return std::string(what) + " has no data";
  if (t->bytes < count * sizeof(float))
    return std::string(what) + " holds " + std::to_string(t->bytes / sizeof(float)) + " floats, needs " +
           std::to_string(count);
  return std::string();
}

}  // namespace

std::string DetectionContractError(tflite::Interpreter* net, int index) {
  if (net == nullptr) return "no interpreter";
  if (net->inputs().empty()) return "the network has no input";
  const TfLiteTensor* in = net->input_tensor(0);
  if (in == nullptr || in->type != kTfLiteFloat32 || in->dims == nullptr || in->dims->size != 4 ||
      in->dims->data[0] != 1 || in->dims->data[1] != 3 || in->dims->data[2] < 1 || in->dims->data[3] < 1)
    return "input 0 must be float32 of shape [1, 3, W, H]";
  const size_t values = 3 * static_cast<size_t>(in->dims->data[2]) * static_cast<size_t>(in->dims->data[3]);
  if (in->data.raw == nullptr || in->bytes != values * sizeof(float))
    return "input 0 does not hold its 1 x 3 x W x H floats";
  const size_t outputs = index <= 4 ? 2 : (index == kRefineNet ? 2 : 3);
  if (net->outputs().size() < outputs)
    return "the network has " + std::to_string(net->outputs().size()) + " outputs, needs " + std::to_string(outputs);
  for (size_t o = 0; o < outputs; ++o) {
    size_t need = kStageOutputs[o];
    if (index <= 4) {
      const ProposalShape& scale = kProposalShapes[index];
      const size_t plane = static_cast<size_t>(scale.map_rows) * static_cast<size_t>(scale.map_cols);
      need = (o == 0 ? 2 : 4) * plane;
    }
    const std::string what = "output " + std::to_string(o);
    std::string err = ShortOfFloats(net->output_tensor(o), what.c_str(), need);
    if (!err.empty()) return err;
  }
  return std::string();
}

std::string EmbeddingContractError(tflite::Interpreter* net) {
  if (net == nullptr) return "no interpreter";
  if (net->inputs().empty()) return "the network has no input";
  const TfLiteTensor* in = net->input_tensor(0);
  if (in == nullptr || in->type != kTfLiteUInt8) return "input 0 is not uint8";
  if (in->bytes > 0 && in->data.raw == nullptr) return "input 0 has no data";
  if (net->outputs().empty()) return "the network has no output";
  return ShortOfFloats(net->output_tensor(0), "output 0", kEmbeddingOutputs);
}

}  // namespace zve
