// Benchmarks: non-maximum suppression growth, proposal decoding on the
// largest map, feature-file reading, enrolment and identification against
// the number of people enrolled.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lightened_zve.h"
#include "mtcnn_zve.h"

namespace {

// Proposal-like boxes: n cells of a 12 x 12 detector at stride 2 over a map
// with random scores, the shape the per-scale suppression sees.
std::vector<FACE_BOUNDINGBOX> GridBoxes(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> score(0.6f, 1.f);
  const int W = 187;
  std::vector<FACE_BOUNDINGBOX> boxes(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int r = i / W, c = i % W;
    FACE_BOUNDINGBOX& b = boxes[static_cast<size_t>(i)];
    b = FACE_BOUNDINGBOX{};
    b.xmin = 2.f * c + 1;
    b.ymin = 2.f * r + 1;
    b.xmax = 2.f * c + 12;
    b.ymax = 2.f * r + 12;
    b.score = score(rng);
  }
  return boxes;
}

// Scattered boxes that rarely overlap: the quadratic worst case, almost every
// box survives every pass.
std::vector<FACE_BOUNDINGBOX> SparseBoxes(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.f, 20000.f), score(0.f, 1.f);
  std::vector<FACE_BOUNDINGBOX> boxes(static_cast<size_t>(n));
  for (FACE_BOUNDINGBOX& b : boxes) {
    b = FACE_BOUNDINGBOX{};
    b.xmin = std::trunc(pos(rng));
    b.ymin = std::trunc(pos(rng));
    b.xmax = b.xmin + 11;
    b.ymax = b.ymin + 11;
    b.score = score(rng);
  }
  return boxes;
}

// Union NMS at 0.5 over `boxes`; the number kept is reported.
void RunNms(benchmark::State& state, const std::vector<FACE_BOUNDINGBOX>& boxes) {
  size_t kept = 0;
  for (auto _ : state) {
    std::vector<FACE_BOUNDINGBOX> out = NonMaximumSuppression(boxes, 0.5f, "Union");
    kept = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetComplexityN(state.range(0));
}

void BM_NmsProposals(benchmark::State& state) { RunNms(state, GridBoxes(static_cast<int>(state.range(0)), 1)); }
BENCHMARK(BM_NmsProposals)->Arg(1000)->Arg(5000)->Arg(26000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_NmsWorstCase(benchmark::State& state) { RunNms(state, SparseBoxes(static_cast<int>(state.range(0)), 2)); }
BENCHMARK(BM_NmsWorstCase)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(26000)
    ->Complexity(benchmark::oNSquared)
    ->Unit(benchmark::kMillisecond);

// post + generateBoundingBox on the largest proposal map, 139 x 187.
void BM_DecodeLargestMap(benchmark::State& state) {
  const int H = 139, W = 187, n = 2 * H * W;
  std::mt19937 rng(3);
  std::normal_distribution<float> logit(0.f, 1.5f), off(0.f, 0.1f);
  std::vector<float> logits(static_cast<size_t>(n)), reg(static_cast<size_t>(4 * H * W)),
      prob(static_cast<size_t>(H * W));
  for (float& v : logits) v = logit(rng);
  for (float& v : reg) v = off(rng);
  size_t boxes = 0;
  for (auto _ : state) {
    post(logits.data(), n, prob.data());
    std::vector<FACE_BOUNDINGBOX> b = generateBoundingBox({H, W, prob.data()}, {H, W, reg.data()}, 0.6f, 0.6f);
    boxes = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["boxes"] = static_cast<double>(boxes);
}
BENCHMARK(BM_DecodeLargestMap)->Unit(benchmark::kMicrosecond);

// A temporary working directory with ./ruvo/omz_data/.
struct WorkDir {
  std::string path, old;
  WorkDir() {
    std::string t = "/tmp/zve_bench_XXXXXX";
    if (mkdtemp(&t[0]) == nullptr) std::abort();
    path = t;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr || chdir(path.c_str()) != 0) std::abort();
    old = cwd;
    mkdir("ruvo", 0755);
    mkdir("ruvo/omz_data", 0755);
  }
  ~WorkDir() {
    if (chdir(old.c_str()) != 0) return;
    std::system(("rm -rf '" + path + "'").c_str());
  }
};

using Rows = std::vector<std::array<float, 128>>;

// Enrolment prints "train saveModel": keep it out of the report on stdout.
int Quietly(int (*f)(int, float (*)[128]), int label, Rows& rows) {
  std::fflush(stdout);
  const int saved = dup(1);
  FILE* null = std::fopen("/dev/null", "w");
  dup2(fileno(null), 1);
  const int rc = f(label, reinterpret_cast<float(*)[128]>(rows[0].data()));
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(null);
  return rc;
}

Rows PersonRows(int person, std::mt19937& rng) {
  std::mt19937 centre_rng(1000 + person);
  std::normal_distribution<float> d(0.f, 1.f), noise(0.f, 0.05f);
  std::array<float, 128> c;
  for (float& v : c) v = d(centre_rng) * 0.27f;
  Rows rows(20);
  for (auto& r : rows)
    for (int j = 0; j < 128; ++j) r[j] = c[j] + noise(rng);
  return rows;
}

void WriteFeatureFile(const char* path, int people) {
  std::mt19937 rng(9);
  FILE* f = std::fopen(path, "w");
  for (int p = 0; p < people; ++p)
    for (const auto& row : PersonRows(p, rng)) {
      std::fprintf(f, "dummy.jpg %d", p);
      for (float v : row) std::fprintf(f, " %2.6f", static_cast<double>(v));
      std::fprintf(f, "\n");
    }
  std::fclose(f);
}

void BM_ReadEmbVecs20000(benchmark::State& state) {
  WorkDir dir;
  WriteFeatureFile("features.txt", 1000);  // 20,000 lines
  size_t n = 0;
  for (auto _ : state) {
    int classes = 0;
    std::vector<faceVec_t> r = readEmbVecs("features.txt", classes);
    n = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["lines"] = static_cast<double>(n);
}
BENCHMARK(BM_ReadEmbVecs20000)->Unit(benchmark::kMillisecond);

// One enrolment with `people - 1` people already in the feature file. The
// file is reset before each timed call so that every call sees the same
// count.
void BM_SvmZveTrain(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  WorkDir dir;
  std::mt19937 rng(4);
  Rows rows = PersonRows(people - 1, rng);
  for (auto _ : state) {
    state.PauseTiming();
    WriteFeatureFile("./ruvo/omz_data/face_features.txt", people - 1);
    std::remove("./ruvo/omz_data/svm_labels.txt");
    state.ResumeTiming();
    if (Quietly(svm_zve_train, people - 1, rows) != 0) state.SkipWithError("enrolment failed");
  }
  state.SetComplexityN(people);
}
BENCHMARK(BM_SvmZveTrain)->Arg(5)->Arg(50)->Arg(200)->Complexity()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SvmZveMain(benchmark::State& state) {
  const int people = static_cast<int>(state.range(0));
  WorkDir dir;
  std::mt19937 rng(5);
  WriteFeatureFile("./ruvo/omz_data/face_features.txt", people - 1);
  Rows rows = PersonRows(people - 1, rng);
  if (Quietly(svm_zve_train, people - 1, rows) != 0 || svm_zve_init() != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::vector<Rows> queries;
  for (int p = 0; p < people; p += std::max(1, people / 10)) queries.push_back(PersonRows(p, rng));
  int correct = 0, total = 0;
  size_t q = 0;
  for (auto _ : state) {
    const int p = static_cast<int>(q % queries.size()) * std::max(1, people / 10);
    int label = -1;
    double prob = 0;
    svm_zve_main(queries[q % queries.size()][q % 20].data(), &label, &prob);
    correct += label == p;
    ++total;
    ++q;
  }
  state.counters["accuracy"] = total ? static_cast<double>(correct) / total : 0.0;
  state.SetComplexityN(people);
}
BENCHMARK(BM_SvmZveMain)->Arg(5)->Arg(50)->Arg(200)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
