// Console output of Google Benchmark plus a closing table that sets each
// ".../fast" run (its median, with repetitions) against its ".../reference" twin (and its ".../xnnpack"
// twin, where CONV_2D was bound to XNNPACK instead of its default kernel).
#ifndef ZVE_BENCH_RUNTIME_RATIO_REPORTER_H_
#define ZVE_BENCH_RUNTIME_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kernels/optimized/conv_direct.h"

namespace zve_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // One iteration run per case, or with repetitions their median.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
      const std::string name = run.run_name.str();
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string base = name.substr(0, slash), path = name.substr(slash + 1);
      const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (path == "fast" || path == "reference" || path == "xnnpack") {
        Entry& e = entries_[base];
        (path == "fast" ? e.fast : path == "reference" ? e.reference : e.xnnpack) = seconds;
        if (order_.empty() || order_.back() != base) order_.push_back(base);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %14s %14s %14s %9s\n", "case", "fast", "xnnpack conv", "reference", "ref/fast");
    for (const std::string& base : order_) {
      const Entry& e = entries_[base];
      if (e.fast <= 0 || e.reference <= 0) continue;
      char xnn[32] = "-";
      if (e.xnnpack > 0) std::snprintf(xnn, sizeof(xnn), "%.1f us", e.xnnpack * 1e6);
      std::printf("%-36s %11.1f us %14s %11.1f us %8.1fx\n", base.c_str(), e.fast * 1e6, xnn, e.reference * 1e6,
                  e.reference / e.fast);
    }
  }

 private:
  struct Entry {
    double fast = 0, reference = 0, xnnpack = 0;
  };
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;
};

// The runs of each case that the closing table sets side by side: the name
// suffix, whether fast paths are allowed, and the CONV_2D engine.
struct Variant {
  const char* suffix;
  bool fast;
  tflite::rt::optimized::ConvEngine engine;
};
constexpr Variant kVariants[] = {{"/fast", true, tflite::rt::optimized::ConvEngine::kAuto},
                                 {"/xnnpack", true, tflite::rt::optimized::ConvEngine::kXnnpack},
                                 {"/reference", false, tflite::rt::optimized::ConvEngine::kAuto}};

// Reads the command line and runs the registered benchmarks through a
// RatioReporter; 1 on an unknown argument.
inline int RunWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zve_bench

#endif  // ZVE_BENCH_RUNTIME_RATIO_REPORTER_H_
