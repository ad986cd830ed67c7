#include "xnnpack_support.h"

#include <xnnpack.h>

namespace tflite {
namespace rt {

bool XnnpackReady() {
  // A function-local static is initialised exactly once, even with
  // concurrent first calls.
  static const bool ready = xnn_initialize(/*allocator=*/nullptr) == xnn_status_success;
  return ready;
}

}  // namespace rt
}  // namespace tflite
