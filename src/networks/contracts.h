// What the library reads from each network, checked before it reads it: a
// network that falls short is named with the first fault found.
#ifndef ZVE_FACE_NETWORKS_CONTRACTS_H
#define ZVE_FACE_NETWORKS_CONTRACTS_H

#include <string>

#include "tensorflow/lite/interpreter.h"

namespace zve {

// Detection network `index` (0-4 proposal, 5 refinement, 6 output) against
// what the cascade reads from it: input 0 float32 of shape [1, 3, W, H] and
// exactly 12 W H bytes, and enough float32 values in each output read (the
// two maps of its scale for a proposal network; 2 scores and 4 offsets,
// and 10 landmarks for the output network). Returns what is wrong, or an
// empty string.
std::string DetectionContractError(tflite::Interpreter* net, int index);

// The embedding network's contract: input 0 uint8, output 0 at least 256
// float32 values.
std::string EmbeddingContractError(tflite::Interpreter* net);

}  // namespace zve

#endif  // ZVE_FACE_NETWORKS_CONTRACTS_H
