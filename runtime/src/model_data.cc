// Reading and verifying .tflite files into ModelData.
//
// Order of checks: file size and identifier, the flat-buffer verifier (every
// offset and vector stays inside the file), then the graph: tensor types,
// shapes and buffers, operator codes, tensor indices and options.
#include "model_data.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "operator_options.h"
#include "tflite_subset_generated.h"

namespace tflite {
namespace rt {
namespace {

constexpr size_t kFileAlignment = 64;
constexpr size_t kDataAlignment = 16;
// Upper bound on one tensor's size; larger shapes are treated as corrupt.
constexpr size_t kMaxTensorBytes = size_t{1} << 32;

// One formatted message, prefixed by the model's origin.
void Fail(ErrorReporter* reporter, const std::string& origin, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

void Fail(ErrorReporter* reporter, const std::string& origin, const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (reporter != nullptr) reporter->Report("%s: %s", origin.c_str(), message);
}

std::string ShapeString(const std::vector<int>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace

void ModelData::FreeAligned::operator()(uint8_t* p) const { std::free(p); }

ModelData::AlignedBytes ModelData::AllocateAligned(size_t size) {
  // Fast kernels may read up to 16 bytes past the end of an input; keep
  // readable (zeroed) slack behind every block.
  const size_t rounded = (size + kFileAlignment - 1) / kFileAlignment * kFileAlignment + kFileAlignment;
  void* p = std::aligned_alloc(kFileAlignment, rounded);
  if (p != nullptr) std::memset(static_cast<uint8_t*>(p) + size, 0, rounded - size);
  return AlignedBytes(static_cast<uint8_t*>(p));
}

ModelData::~ModelData() = default;

std::unique_ptr<ModelData> ModelData::Parse(const void* data, size_t size, const std::string& origin,
                                            ErrorReporter* reporter) {
  std::unique_ptr<ModelData> model(new ModelData());
  model->origin_ = origin;
  if (data == nullptr && size > 0) {
    Fail(reporter, origin, "no data");
    return nullptr;
  }
  model->file_ = AllocateAligned(size);
  if (model->file_ == nullptr) {
    Fail(reporter, origin, "out of memory reading %zu bytes", size);
    return nullptr;
  }
  if (size > 0) std::memcpy(model->file_.get(), data, size);
  model->file_size_ = size;
  if (!model->Decode(reporter)) return nullptr;
  return model;
}

std::unique_ptr<ModelData> ModelData::Load(const std::string& path, ErrorReporter* reporter) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    Fail(reporter, path, "cannot open model file: %s", std::strerror(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    Fail(reporter, path, "not a regular file");
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<ModelData> model(new ModelData());
  model->origin_ = path;
  model->file_ = AllocateAligned(size);
  if (model->file_ == nullptr) {
    std::fclose(f);
    Fail(reporter, path, "out of memory reading %zu bytes", size);
    return nullptr;
  }
  const size_t got = size > 0 ? std::fread(model->file_.get(), 1, size, f) : 0;
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (got != size || read_error) {
    Fail(reporter, path, "read %zu of %zu bytes", got, size);
    return nullptr;
  }
  model->file_size_ = size;
  if (!model->Decode(reporter)) return nullptr;
  return model;
}

// Decodes one ModelData from its file bytes, one named step after another;
// each step reports its first defect through Fail and returns false.
class ModelDecoder {
 public:
  ModelDecoder(ModelData* model, ErrorReporter* reporter)
      : m_(*model), reporter_(reporter), origin_(model->origin_), base_(model->file_.get()), size_(model->file_size_) {}

  bool Run() {
    if (!VerifyBuffer()) return false;
    const fb::Model* model = fb::GetModel(base_);
    m_.version_ = model->version();
    if (model->description() != nullptr) m_.description_ = model->description()->str();
    const auto* subgraphs = model->subgraphs();
    if (subgraphs == nullptr || subgraphs->size() == 0) {
      Fail(reporter_, origin_, "model has no subgraph");
      return false;
    }
    m_.num_subgraphs_ = subgraphs->size();
    const fb::SubGraph* graph = subgraphs->Get(0);
    buffers_ = model->buffers();
    num_buffers_ = buffers_ != nullptr ? buffers_->size() : 0;
    return Tensors(graph) && IndexList(graph->inputs(), false, "graph input list", &m_.inputs_) &&
           IndexList(graph->outputs(), false, "graph output list", &m_.outputs_) && OperatorCodes(model) &&
           Operators(graph);
  }

 private:
  struct Code {
    int builtin;
    int version;
    std::string custom;
  };

  // Size, identifier and the flat-buffer verifier, before anything is read.
  bool VerifyBuffer() {
    if (size_ < 8) {
      Fail(reporter_, origin_, "file is truncated or empty (%zu bytes; not a .tflite model)", size_);
      return false;
    }
    if (size_ >= FLATBUFFERS_MAX_BUFFER_SIZE) {
      Fail(reporter_, origin_, "file is too large (%zu bytes)", size_);
      return false;
    }
    if (!flatbuffers::BufferHasIdentifier(base_, fb::ModelIdentifier())) {
      Fail(reporter_, origin_, "no TFL3 file identifier (not a .tflite model)");
      return false;
    }
    flatbuffers::Verifier verifier(base_, size_);
    if (!fb::VerifyModelBuffer(verifier)) {
      Fail(reporter_, origin_, "model is truncated or corrupt (flatbuffer verification failed, %zu bytes)", size_);
      return false;
    }
    return true;
  }

  bool Tensors(const fb::SubGraph* graph) {
    const auto* tensors = graph->tensors();
    num_tensors_ = tensors != nullptr ? tensors->size() : 0;
    if (num_tensors_ > static_cast<size_t>(std::numeric_limits<int>::max() / 2)) {
      Fail(reporter_, origin_, "too many tensors (%zu)", num_tensors_);
      return false;
    }
    m_.tensors_.resize(num_tensors_);
    for (size_t i = 0; i < num_tensors_; ++i) {
      if (!Tensor(i, tensors->Get(static_cast<flatbuffers::uoffset_t>(i)), &m_.tensors_[i])) return false;
    }
    return true;
  }

  // One tensor: its type, its shape (the byte count it needs) and its data.
  bool Tensor(size_t i, const fb::Tensor* t, TensorData* td) {
    if (t->name() != nullptr) td->name = t->name()->str();
    const char* name = td->name.c_str();
    td->type = TensorTypeToTfLite(t->type());
    if (td->type == kTfLiteNoType || TfLiteTypeGetSize(td->type) == 0) {
      Fail(reporter_, origin_, "tensor %zu '%s' has unsupported type %d", i, name, static_cast<int>(t->type()));
      return false;
    }
    if (t->sparsity() != nullptr) {
      Fail(reporter_, origin_, "tensor %zu '%s' is sparse (not supported)", i, name);
      return false;
    }
    size_t needed = 0;
    if (!Shape(i, t, td, &needed)) return false;
    td->is_variable = t->is_variable();
    const auto* q = t->quantization();
    td->quantized = q != nullptr && ((q->scale() != nullptr && q->scale()->size() > 0) ||
                                     (q->zero_point() != nullptr && q->zero_point()->size() > 0));
    return Data(i, t, needed, td);
  }

  // The shape into td->shape and the bytes it takes into *needed, bounded
  // by kMaxTensorBytes at every step so that nothing overflows.
  bool Shape(size_t i, const fb::Tensor* t, TensorData* td, size_t* needed) {
    const char* name = td->name.c_str();
    size_t elements = 1;
    if (t->shape() != nullptr) {
      if (t->shape()->size() > static_cast<unsigned>(kMaxTensorRank)) {
        Fail(reporter_, origin_, "tensor %zu '%s' has rank %u (at most %d supported)", i, name, t->shape()->size(),
             kMaxTensorRank);
        return false;
      }
      for (int32_t d : *t->shape()) {
        if (d < 0) {
          Fail(reporter_, origin_, "tensor %zu '%s' has a negative extent %d", i, name, static_cast<int>(d));
          return false;
        }
        td->shape.push_back(d);
        if (d != 0 && elements > kMaxTensorBytes / static_cast<size_t>(d)) {
          Fail(reporter_, origin_, "tensor %zu '%s' is too large", i, name);
          return false;
        }
        elements *= static_cast<size_t>(d);
      }
    }
    *needed = elements * TfLiteTypeGetSize(td->type);
    if (*needed > kMaxTensorBytes) {
      Fail(reporter_, origin_, "tensor %zu '%s' is too large (%zu bytes)", i, name, *needed);
      return false;
    }
    return true;
  }

  // The tensor's buffer: inside the flat buffer or after it at an offset,
  // exactly the bytes its shape needs, copied when it is misaligned.
  bool Data(size_t i, const fb::Tensor* t, size_t needed, TensorData* td) {
    const char* name = td->name.c_str();
    if (t->buffer() >= num_buffers_) {
      Fail(reporter_, origin_, "tensor %zu '%s' refers to buffer %u of %zu", i, name, t->buffer(), num_buffers_);
      return false;
    }
    td->buffer = static_cast<int>(t->buffer());
    const fb::Buffer* b = buffers_->Get(t->buffer());
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    if (b->data() != nullptr && b->data()->size() > 0) {
      bytes = b->data()->data();
      length = b->data()->size();
    } else if (b->offset() > 1) {
      // Data stored after the flat buffer, at an offset from the file's start.
      if (b->offset() > size_ || b->size() > size_ - b->offset()) {
        Fail(reporter_, origin_,
             "buffer %u of tensor %zu '%s' lies outside the file (offset %" PRIu64 ", size %" PRIu64
             ", file %zu bytes)",
             t->buffer(), i, name, b->offset(), b->size(), size_);
        return false;
      }
      bytes = base_ + b->offset();
      length = static_cast<size_t>(b->size());
    }
    if (bytes == nullptr) return true;
    if (td->is_variable) {
      Fail(reporter_, origin_, "variable tensor %zu '%s' has constant data", i, name);
      return false;
    }
    if (length != needed) {
      Fail(reporter_, origin_, "tensor %zu '%s': buffer %u holds %zu bytes, shape %s of %s needs %zu", i, name,
           t->buffer(), length, ShapeString(td->shape).c_str(), TfLiteTypeGetName(td->type), needed);
      return false;
    }
    if (reinterpret_cast<uintptr_t>(bytes) % kDataAlignment != 0) {
      ModelData::AlignedBytes copy = ModelData::AllocateAligned(length);
      if (copy == nullptr) {
        Fail(reporter_, origin_, "out of memory");
        return false;
      }
      std::memcpy(copy.get(), bytes, length);
      bytes = copy.get();
      m_.copies_.push_back(std::move(copy));
    }
    td->data = bytes;
    td->bytes = length;
    return true;
  }

  // A list of tensor indices, each in range (-1, an omitted input, where
  // allowed), appended to *out.
  bool IndexList(const flatbuffers::Vector<int32_t>* list, bool allow_omitted, const char* what,
                 std::vector<int>* out) {
    if (list == nullptr) return true;
    for (int32_t index : *list) {
      if ((index < 0 || static_cast<size_t>(index) >= num_tensors_) && !(allow_omitted && index == -1)) {
        Fail(reporter_, origin_, "%s refers to tensor %d of %zu", what, static_cast<int>(index), num_tensors_);
        return false;
      }
      out->push_back(index);
    }
    return true;
  }

  bool OperatorCodes(const fb::Model* model) {
    if (model->operator_codes() == nullptr) return true;
    for (const fb::OperatorCode* c : *model->operator_codes()) {
      const int code = std::max(static_cast<int>(c->deprecated_builtin_code()), static_cast<int>(c->builtin_code()));
      if (code < 0) {
        Fail(reporter_, origin_, "operator code %zu has a negative builtin code", codes_.size());
        return false;
      }
      codes_.push_back({code, c->version(), c->custom_code() != nullptr ? c->custom_code()->str() : std::string()});
    }
    return true;
  }

  bool Operators(const fb::SubGraph* graph) {
    const auto* ops = graph->operators();
    const size_t num_ops = ops != nullptr ? ops->size() : 0;
    m_.operators_.resize(num_ops);
    for (size_t i = 0; i < num_ops; ++i) {
      if (!Operator(i, ops->Get(static_cast<flatbuffers::uoffset_t>(i)), &m_.operators_[i])) return false;
    }
    return true;
  }

  // One operator: its code, its tensor lists and its options.
  bool Operator(size_t i, const fb::Operator* op, OperatorData* od) {
    if (op->opcode_index() >= codes_.size()) {
      Fail(reporter_, origin_, "operator %zu uses operator code %u of %zu", i, op->opcode_index(), codes_.size());
      return false;
    }
    const Code& code = codes_[op->opcode_index()];
    od->builtin_code = code.builtin;
    od->version = code.version;
    od->custom_code = code.custom;
    const char* known = BuiltinOperatorName(code.builtin);
    const char* op_name = known != nullptr ? known : "unknown";
    char label[96];
    std::snprintf(label, sizeof(label), "operator %zu (%s) %s", i, op_name, "input");
    if (!IndexList(op->inputs(), true, label, &od->inputs)) return false;
    std::snprintf(label, sizeof(label), "operator %zu (%s) %s", i, op_name, "output");
    if (!IndexList(op->outputs(), false, label, &od->outputs)) return false;
    od->options_type = static_cast<int>(op->builtin_options_type());
    if (const char* problem = DecodeOptions(code.builtin, op, &od->options)) {
      Fail(reporter_, origin_, "operator %zu (%s): %s (options type %d, expected %d)", i, op_name, problem,
           od->options_type, OptionsTypeForOperator(code.builtin));
      return false;
    }
    return true;
  }

  ModelData& m_;
  ErrorReporter* reporter_;
  const std::string& origin_;
  const uint8_t* base_;
  size_t size_;
  const flatbuffers::Vector<flatbuffers::Offset<fb::Buffer>>* buffers_ = nullptr;
  size_t num_buffers_ = 0;
  size_t num_tensors_ = 0;
  std::vector<Code> codes_;
};

bool ModelData::Decode(ErrorReporter* reporter) { return ModelDecoder(this, reporter).Run(); }

TfLiteType TensorTypeToTfLite(int tensor_type) {
  switch (tensor_type) {
    case fb::TensorType_FLOAT32: return kTfLiteFloat32;
    case fb::TensorType_FLOAT16: return kTfLiteFloat16;
    case fb::TensorType_INT32: return kTfLiteInt32;
    case fb::TensorType_UINT8: return kTfLiteUInt8;
    case fb::TensorType_INT64: return kTfLiteInt64;
    case fb::TensorType_STRING: return kTfLiteString;
    case fb::TensorType_BOOL: return kTfLiteBool;
    case fb::TensorType_INT16: return kTfLiteInt16;
    case fb::TensorType_COMPLEX64: return kTfLiteComplex64;
    case fb::TensorType_INT8: return kTfLiteInt8;
    default: return kTfLiteNoType;
  }
}

int TfLiteToTensorType(TfLiteType type) {
  switch (type) {
    case kTfLiteFloat32: return fb::TensorType_FLOAT32;
    case kTfLiteFloat16: return fb::TensorType_FLOAT16;
    case kTfLiteInt32: return fb::TensorType_INT32;
    case kTfLiteUInt8: return fb::TensorType_UINT8;
    case kTfLiteInt64: return fb::TensorType_INT64;
    case kTfLiteString: return fb::TensorType_STRING;
    case kTfLiteBool: return fb::TensorType_BOOL;
    case kTfLiteInt16: return fb::TensorType_INT16;
    case kTfLiteComplex64: return fb::TensorType_COMPLEX64;
    case kTfLiteInt8: return fb::TensorType_INT8;
    case kTfLiteNoType: break;
  }
  return -1;
}

const char* BuiltinOperatorName(int builtin_code) {
  // Names of the .tflite BuiltinOperator enum, by value.
  // clang-format off
  static const char* const kNames[] = {
      "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D", "DEPTH_TO_SPACE",
      "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED", "HASHTABLE_LOOKUP", "L2_NORMALIZATION",
      "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION", "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D",
      "MUL", "RELU", "RELU_N1_TO_1", "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX",
      "SPACE_TO_DEPTH", "SVDF", "TANH", "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM",
      "EMBEDDING_LOOKUP_SPARSE", "PAD", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND",
      "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB", "DIV", "SQUEEZE", "UNIDIRECTIONAL_SEQUENCE_LSTM",
      "STRIDED_SLICE", "BIDIRECTIONAL_SEQUENCE_RNN", "EXP", "TOPK_V2", "SPLIT", "LOG_SOFTMAX", "DELEGATE",
      "BIDIRECTIONAL_SEQUENCE_LSTM", "CAST", "PRELU", "MAXIMUM", "ARG_MAX", "MINIMUM", "LESS", "NEG",
      "PADV2", "GREATER", "GREATER_EQUAL", "LESS_EQUAL", "SELECT", "SLICE", "SIN", "TRANSPOSE_CONV",
      "SPARSE_TO_DENSE", "TILE", "EXPAND_DIMS", "EQUAL", "NOT_EQUAL", "LOG", "SUM", "SQRT", "RSQRT",
      "SHAPE", "POW", "ARG_MIN", "FAKE_QUANT", "REDUCE_PROD", "REDUCE_MAX", "PACK", "LOGICAL_OR",
      "ONE_HOT", "LOGICAL_AND", "LOGICAL_NOT", "UNPACK", "REDUCE_MIN", "FLOOR_DIV", "REDUCE_ANY",
      "SQUARE", "ZEROS_LIKE", "FILL", "FLOOR_MOD", "RANGE", "RESIZE_NEAREST_NEIGHBOR", "LEAKY_RELU",
      "SQUARED_DIFFERENCE", "MIRROR_PAD", "ABS", "SPLIT_V", "UNIQUE", "CEIL", "REVERSE_V2", "ADD_N",
      "GATHER_ND", "COS", "WHERE", "RANK", "ELU", "REVERSE_SEQUENCE", "MATRIX_DIAG", "QUANTIZE",
      "MATRIX_SET_DIAG", "ROUND", "HARD_SWISH", "IF", "WHILE", "NON_MAX_SUPPRESSION_V4",
      "NON_MAX_SUPPRESSION_V5", "SCATTER_ND", "SELECT_V2", "DENSIFY", "SEGMENT_SUM", "BATCH_MATMUL",
  };
  // clang-format on
  constexpr int kCount = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
  if (builtin_code < 0 || builtin_code >= kCount) return nullptr;
  return kNames[builtin_code];
}

}  // namespace rt
}  // namespace tflite
