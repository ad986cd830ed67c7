// The classifier class: libsvm C-SVC, linear kernel, probability estimates.
#include "svmFace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lightened_zve.h"
#include "store/durable_file.h"

namespace {

constexpr int kDims = 128;

// libsvm's output hook: its progress and summary lines go nowhere.
void print_null(const char* text) { (void)text; }

void release(svm_problem& problem, int rows) {
  std::free(problem.y);
  problem.y = nullptr;
  if (problem.x != nullptr) {
    for (int i = 0; i < rows; ++i) {
      std::free(problem.x[i]);
      problem.x[i] = nullptr;
    }
  }
  std::free(problem.x);
  problem.x = nullptr;
  problem.l = 0;
}

void* checked_alloc(size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) {
    std::fprintf(stderr, "ERROR: out of memory for the SVM problem buffer\n");
    std::exit(1);
  }
  return p;
}

void fill_row(svm_node* row, const float* feature) {
  for (int j = 0; j < kDims; ++j) row[j].value = static_cast<double>(feature[j]);
}

void index_row(svm_node* row) {
  for (int j = 0; j < kDims; ++j) row[j].index = j + 1;
  row[kDims].index = -1;
  row[kDims].value = 0.0;
}

// The class count a model file's header declares: the value of its
// "nr_class" line if that is 0 or less (reported as 0), 1 when the line is
// missing, unreadable or positive (libsvm then judges the file itself).
int declared_classes(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 1;
  char key[64];
  int result = 1;
  while (std::fscanf(f, "%63s", key) == 1) {
    if (std::strcmp(key, "SV") == 0) break;
    if (std::strcmp(key, "nr_class") == 0) {
      int n = 1;
      if (std::fscanf(f, "%d", &n) == 1 && n <= 0) result = 0;
      break;
    }
    // Skip the rest of the header line.
    for (int ch = std::fgetc(f); ch != EOF && ch != '\n'; ch = std::fgetc(f)) {
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

SVM_FACE_LIBSVM::SVM_FACE_LIBSVM() {
  svm_set_print_string_function(print_null);

  param.svm_type = C_SVC;
  param.kernel_type = LINEAR;
  param.degree = 3;
  param.gamma = 1.0 / kDims;
  param.coef0 = 0;
  param.cache_size = 100;
  param.eps = 1e-3;
  param.C = 1;
  param.nr_weight = 0;
  param.weight_label = nullptr;
  param.weight = nullptr;
  param.nu = 0.5;
  param.p = 0.1;
  param.shrinking = 1;
  param.probability = 1;

  prob.l = 0;
  prob.y = nullptr;
  prob.x = nullptr;
  capacity = 0;
  model = nullptr;
  nrClass = 0;
  __resize(1);

  if (const char* msg = svm_check_parameter(&prob, &param)) {
    std::fprintf(stderr, "ERROR: %s\n", msg);
    std::exit(1);
  }
}

SVM_FACE_LIBSVM::~SVM_FACE_LIBSVM() {
  std::free(param.weight_label);
  param.weight_label = nullptr;
  std::free(param.weight);
  param.weight = nullptr;
  // A trained model points into the rows: it goes before the buffer.
  if (model != nullptr) svm_free_and_destroy_model(&model);
  release(prob, capacity);
  capacity = 0;
}

void SVM_FACE_LIBSVM::__resize(int n) {
  if (n < 0) n = 0;
  if (capacity >= n) {
    prob.l = n;
    return;
  }
  release(prob, capacity);
  capacity = n;
  prob.y = static_cast<double*>(checked_alloc(sizeof(double) * static_cast<size_t>(n)));
  // An array of row pointers, one per record.
  prob.x = static_cast<svm_node**>(
      checked_alloc(sizeof(svm_node*) * static_cast<size_t>(n)));  // NOLINT(bugprone-sizeof-expression)
  for (int i = 0; i < n; ++i) {
    prob.x[i] = static_cast<svm_node*>(checked_alloc(sizeof(svm_node) * (kDims + 1)));
    index_row(prob.x[i]);
  }
  prob.l = n;
}

void SVM_FACE_LIBSVM::train(std::vector<faceVec_t>& records) {
  // A model trained before refers to the rows about to be rewritten (and
  // possibly reallocated): release it first.
  if (model != nullptr) svm_free_and_destroy_model(&model);
  __resize(static_cast<int>(records.size()));
  for (int i = 0; i < prob.l; ++i) {
    prob.y[i] = static_cast<double>(records[static_cast<size_t>(i)].label);
    fill_row(prob.x[i], records[static_cast<size_t>(i)].feature);
  }
  model = svm_train(&prob, &param);
}

int SVM_FACE_LIBSVM::predict(float*& feature, double* probabilities) {
  if (model == nullptr || feature == nullptr || probabilities == nullptr) return -1;
  double label;
  if (model->free_sv == 0) {
    // The model came from train(): row 0 may be one of its support vectors.
    svm_node query[kDims + 1];
    index_row(query);
    fill_row(query, feature);
    label = svm_predict_probability(model, query, probabilities);
  } else {
    fill_row(prob.x[0], feature);
    label = svm_predict_probability(model, prob.x[0], probabilities);
  }
  return static_cast<int>(label);
}

float SVM_FACE_LIBSVM::testAcc() {
  if (model == nullptr) return 0.0f;
  int correct = 0;
  for (int i = 0; i < prob.l; ++i)
    if (svm_predict(model, prob.x[i]) == prob.y[i]) ++correct;
  return static_cast<float>(correct) / static_cast<float>(prob.l);
}

void SVM_FACE_LIBSVM::saveModel(std::string path) {
  // The new model is written beside the old one and renamed over it, so a
  // crash while writing leaves the previous model readable.
  const std::string tmp = path + ".tmp";
  const bool ok = model != nullptr && svm_save_model(tmp.c_str(), model) == 0 && zve::CommitReplacement(tmp, path);
  if (!ok) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "can't save model to file %s\n", path.c_str());
    std::exit(1);
  }
}

int SVM_FACE_LIBSVM::loadModel(std::string path) {
  if (model != nullptr) svm_free_and_destroy_model(&model);
  // libsvm sizes arrays by nr_class - 1 without checking it: a header that
  // declares no classes is answered here, as a model with 0 classes.
  if (declared_classes(path) == 0) {
    nrClass = 0;
    return nrClass;
  }
  model = svm_load_model(path.c_str());
  if (model == nullptr) {
    std::fprintf(stderr, "can't open model file %s\n", path.c_str());
    std::exit(1);
  }
  if (svm_check_probability_model(model) == 0) {
    std::fprintf(stderr, "Model does not support probabiliy estimates\n");
    std::exit(1);
  }
  nrClass = svm_get_nr_class(model);
  return nrClass;
}
