// Console output of Google Benchmark plus a closing table that sets each
// ".../fast" run against its ".../reference" twin.
#ifndef ZVE_BENCH_RUNTIME_RATIO_REPORTER_H_
#define ZVE_BENCH_RUNTIME_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zve_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string base = name.substr(0, slash), path = name.substr(slash + 1);
      const double seconds = run.GetAdjustedRealTime() /
                             benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (path == "fast" || path == "reference") {
        Entry& e = entries_[base];
        (path == "fast" ? e.fast : e.reference) = seconds;
        if (order_.empty() || order_.back() != base) order_.push_back(base);
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %14s %14s %9s\n", "case", "fast", "reference", "ratio");
    for (const std::string& base : order_) {
      const Entry& e = entries_[base];
      if (e.fast <= 0 || e.reference <= 0) continue;
      std::printf("%-44s %11.1f us %11.1f us %8.1fx\n", base.c_str(), e.fast * 1e6,
                  e.reference * 1e6, e.reference / e.fast);
    }
  }

 private:
  struct Entry {
    double fast = 0, reference = 0;
  };
  std::map<std::string, Entry> entries_;
  std::vector<std::string> order_;
};

}  // namespace zve_bench

#endif  // ZVE_BENCH_RUNTIME_RATIO_REPORTER_H_
