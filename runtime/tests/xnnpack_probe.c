/* Whether XNNPACK initialises on this processor (or emulator), and, where
   cpuinfo's header is at hand, what cpuinfo reports. If xnn_initialize
   failed, the runtime would run every operator on its reference kernels:
   correct, only much slower. Exit status 0 when XNNPACK is usable. */
#include <stdio.h>

#include <xnnpack.h>
#if ZVE_PROBE_CPUINFO
#include <cpuinfo.h>
#endif

int main(void) {
#if ZVE_PROBE_CPUINFO
  if (!cpuinfo_initialize()) {
    puts("cpuinfo_initialize failed");
  } else {
    printf("cpuinfo: %u processors, NEON %d, FP16 arithmetic %d, dot product %d; ", cpuinfo_get_processors_count(),
           cpuinfo_has_arm_neon(), cpuinfo_has_arm_neon_fp16_arith(), cpuinfo_has_arm_neon_dot());
  }
#endif
  enum xnn_status s = xnn_initialize(NULL);
  printf("xnn_initialize: %s\n", s == xnn_status_success ? "success" : "FAILED");
  return s == xnn_status_success ? 0 : 1;
}
