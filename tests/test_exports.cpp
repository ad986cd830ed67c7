// The dynamic symbol table of libzve_face.so holds exactly the exported
// interface: detection entries under plain C names, everything else under
// its C++ name with the documented types.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// The detection network list's type as `nm -D -C` spells it.
#define ZVE_INTERPRETERS                                                                          \
  "std::vector<std::unique_ptr<tflite::Interpreter, std::default_delete<tflite::Interpreter> >, " \
  "std::allocator<std::unique_ptr<tflite::Interpreter, std::default_delete<tflite::Interpreter> > > >"

// Every name the library exports, demangled as `nm -D -C` prints it; each
// one must be there, and nothing else may be.
const char* const kExported[] = {
    // Detection and embedding entries
    "mtcnn_init",
    "mtcnn_run",
    "mtcnn_destroy",
    "all_interpreters",
    // The signatures below are joined from literals on purpose.
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "ZVE_mtcnn_start(cv::Mat, int*, int (*) [4], " ZVE_INTERPRETERS "*, int (*) [10])",
    "mtcnn_ZVE_init()",
    "lightencnn_ZVE_init()",
    "ZVE_lightenedcnn_start(cv::Mat, float*, " ZVE_INTERPRETERS "*)",
    // Proposal decoding, geometry, suppression, crop, projection
    "post(float*, int, float*)",
    "SwapAxis0_2(float*, float*, int, int, int)",
    "generateBoundingBox(output_info, output_info, float, float)",
    "ArgSort(float*, int)",
    "NonMaximumSuppression(std::vector<FACE_BOUNDINGBOX, std::allocator<FACE_BOUNDINGBOX> >, float, "
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)",
    "bbreg(FACE_BOUNDINGBOX)",
    "rerec(FACE_BOUNDINGBOX)",
    "padding(FACE_BOUNDINGBOX, int, int)",
    "imageCropAndPaste(cv::Mat, int, int, int, int, int, int, int, int)",
    "getFullyConnectedResult(float*, float*, float*)",
    "mWeight",
    "mBias",
    "fc_weight_data",
    "fc_bias_data",
    "virt_addr",
    // Feature store and identification
    "readEmbVecs(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >, int&)",
    "svm_zve_init()",
    "svm_zve_main(float*, int*, double*)",
    "svm_zve_exit()",
    "svm_zve_train(int, float (*) [128])",
    "svm",
    "nClass",
    "data_path[abi:cxx11]",
    "out_path[abi:cxx11]",
    // Classifier class
    "SVM_FACE_LIBSVM::SVM_FACE_LIBSVM()",
    "SVM_FACE_LIBSVM::~SVM_FACE_LIBSVM()",
    "SVM_FACE_LIBSVM::__resize(int)",
    "SVM_FACE_LIBSVM::train(std::vector<faceVec_t, std::allocator<faceVec_t> >&)",
    "SVM_FACE_LIBSVM::predict(float*&, double*)",
    "SVM_FACE_LIBSVM::testAcc()",
    "SVM_FACE_LIBSVM::saveModel(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)",
    "SVM_FACE_LIBSVM::loadModel(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)",
};

// Names every shared object carries.
const char* const kLinkerNames[] = {"__bss_start", "_edata", "_end", "_init", "_fini"};

std::set<std::string> DynamicSymbols() {
  std::set<std::string> names;
  const std::string cmd = std::string("nm -D -C --defined-only '") + ZVE_FACE_LIBRARY + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // "<address> <type> <name>"
    const size_t a = l.find(' ');
    if (a == std::string::npos) continue;
    const size_t b = l.find(' ', a + 1);
    if (b == std::string::npos) continue;
    names.insert(l.substr(b + 1));
  }
  pclose(p);
  return names;
}

// TensorFlow Lite 2.x declares its interpreter in tflite::impl, with
// tflite::Interpreter an alias: a library built on it exports the names with
// tflite::impl::Interpreter. Either spelling is the interface.
std::string WithoutImpl(std::string name) {
  const std::string impl = "tflite::impl::Interpreter";
  for (size_t at = name.find(impl); at != std::string::npos; at = name.find(impl, at)) name.erase(at + 8, 6);
  return name;
}

bool StartsWithAny(const std::string& name, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const std::string e = list[i];
    if (name == e || name.rfind(e + "(", 0) == 0 || name.rfind(e + "[", 0) == 0) return true;
  }
  return false;
}

TEST(Exports, BothSpellingsOfTheInterpreter) {
  EXPECT_EQ(
      WithoutImpl("f(std::unique_ptr<tflite::impl::Interpreter, std::default_delete<tflite::impl::Interpreter> >*)"),
      "f(std::unique_ptr<tflite::Interpreter, std::default_delete<tflite::Interpreter> >*)");
  EXPECT_EQ(WithoutImpl("tflite::Interpreter"), "tflite::Interpreter");
  EXPECT_EQ(WithoutImpl("tflite::impl::InterpreterBuilder"), "tflite::InterpreterBuilder");
}

TEST(Exports, ExactlyTheInterface) {
  std::set<std::string> names;
  for (const std::string& n : DynamicSymbols()) names.insert(WithoutImpl(n));
  ASSERT_FALSE(names.empty()) << "nm gave nothing for " << ZVE_FACE_LIBRARY;
  for (const char* want : kExported) EXPECT_TRUE(names.count(want)) << "not exported: " << want;
  for (const std::string& n : names) {
    bool known = false;
    for (const char* e : kExported) known = known || n == e;
    known = known || StartsWithAny(n, kLinkerNames, std::size(kLinkerNames)) ||
            n.rfind("__odr_asan", 0) == 0;  // AddressSanitizer's markers of exported globals
    EXPECT_TRUE(known) << "unexpected export: " << n;
  }
}

TEST(Exports, DetectionEntriesUnmangledOthersMangled) {
  const std::string cmd = std::string("nm -D --defined-only '") + ZVE_FACE_LIBRARY + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> raw;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    raw.insert(l.substr(l.rfind(' ') + 1));
  }
  pclose(p);
  EXPECT_TRUE(raw.count("_Z4postPfiS_"));
  EXPECT_TRUE(raw.count("_Z13svm_zve_trainiPA128_f"));
  EXPECT_TRUE(raw.count("_ZN15SVM_FACE_LIBSVM7predictERPfPd"));
  EXPECT_TRUE(raw.count("_Z5bbreg16FACE_BOUNDINGBOX"));
  for (const char* c : {"mtcnn_init", "mtcnn_run", "mtcnn_destroy"})
    for (const std::string& r : raw) EXPECT_EQ(r.find(std::string(c) + "v"), std::string::npos) << r;
}

}  // namespace
