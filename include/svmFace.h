// Linear libsvm classifier over 128-value face embeddings.
#ifndef ZVE_FACE_SVMFACE_H
#define ZVE_FACE_SVMFACE_H

#include <string>
#include <vector>

#include <svm.h>

#include "zve_face_export.h"

struct faceVec_t;

// Wraps libsvm: trains a linear C-SVC with probability estimates from
// labelled embeddings, saves / loads libsvm's text model format and predicts
// one embedding. Every failure prints one line on stderr and ends the
// process with status 1.
//
// Owns: the problem buffer (label array, row table and `capacity` dense rows
// of 129 svm_node, indices 1..128 then -1) and at most one model.
// A trained model refers to the buffer's rows, so it is destroyed first.
// Not thread-safe: predict() writes a query row, train() rewrites the buffer.
// The data members are public for inspection; callers do not write them.
class ZVE_EXPORT SVM_FACE_LIBSVM {
 public:
  // Sets the fixed parameters, sizes the buffer to one row and silences
  // libsvm's console output for the whole process.
  SVM_FACE_LIBSVM();
  ~SVM_FACE_LIBSVM();
  SVM_FACE_LIBSVM(const SVM_FACE_LIBSVM&) = delete;
  SVM_FACE_LIBSVM& operator=(const SVM_FACE_LIBSVM&) = delete;

  // ensures: prob.l == n (n < 0 counts as 0). Grows the buffer (reallocating
  // every row) only when n > capacity; never shrinks.
  // requires: no model from train() is held when the buffer must grow.
  void __resize(int n);

  // One row per record, in order; trains a new model and holds it (the
  // previous one is released). records is not changed. nrClass unchanged.
  void train(std::vector<faceVec_t>& records);

  // requires: a held model; feature points to 128 floats; probabilities has
  //   room for one value per class.
  // ensures: returns the most probable label and fills probabilities in the
  //   model's label order. Without a model returns -1 and writes nothing.
  //   A model from train() is queried through a row of its own, so its
  //   support vectors are never overwritten.
  int predict(float*& feature, double* probabilities);

  // Fraction of the rows in use that the held model predicts exactly
  // (0 / 0 = NaN with no rows; 0 without a model).
  float testAcc();

  // Writes the held model in libsvm's text format to `path`: the new file is
  // written beside it and renamed into place, so a good model there is never
  // left half-overwritten. Failure (or no model): "can't save model to file
  // <path>" on stderr, exit status 1.
  void saveModel(std::string path);

  // Loads a model (releasing the one held) and returns its class count, also
  // kept in nrClass. Unreadable file: "can't open model file <path>"; no
  // probability information: "Model does not support probabiliy estimates";
  // both on stderr with exit status 1.
  int loadModel(std::string path);

  svm_parameter param;
  svm_problem prob;
  svm_model* model;
  int nrClass;
  int capacity;
};

#endif  // ZVE_FACE_SVMFACE_H
