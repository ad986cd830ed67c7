// Face identification: the face feature store and the identification entry
// points of libzve_face.so.
//
// Not thread-safe: the entries share the globals below and the data files;
// the host calls them one at a time. Paths are relative to the process's
// working directory, and "./ruvo/omz_data/" must exist.
#ifndef ZVE_FACE_LIGHTENED_ZVE_H
#define ZVE_FACE_LIGHTENED_ZVE_H

#include <string>
#include <vector>

#include "svmFace.h"
#include "zve_face_export.h"

// One labelled embedding (one line of the face feature file).
struct faceVec_t {
  std::string name;
  int label = -1;
  float feature[128] = {};
};

// Reads the face feature file: one record per line, each line parsed from
// its end backwards (128 values with strtod, then the label with strtol, the
// rest before the label's space is the name).
// ensures: one record per line, in file order; a line with too few fields
//   gives empty tokens (0) for what is missing and never reads outside the
//   line. classCount = 1 + the largest label read (labels <= 0 count as 0);
//   an unreadable file gives an empty vector and classCount 1.
ZVE_EXPORT std::vector<faceVec_t> readEmbVecs(std::string path, int& classCount);

// Loads "./ruvo/omz_data/svm_net.yaml" into `svm` and sets nClass.
// Returns 0, or -1 (after printing "SVM model load failed") for a model with
// no classes. A missing file or a model without probability information
// ends the process (status 1).
ZVE_EXPORT int svm_zve_init();

// Classifies 128 floats at feature: *label = most probable label,
// *maxProb = the largest class probability. Returns 0; returns -1 and
// writes nothing when no model with classes is loaded or a pointer is null.
ZVE_EXPORT int svm_zve_main(float* feature, int* label, double* maxProb);

// Closing call; returns 0 and changes nothing.
ZVE_EXPORT int svm_zve_exit();

// Enrols one person: appends 20 lines ("dummy.jpg <label>" and 128 values)
// to "./ruvo/omz_data/face_features.txt", retrains on every record of
// data_path, saves the model to out_path (unless empty; prints
// "train saveModel") and appends "<label> <label-2>" to
// "./ruvo/omz_data/svm_labels.txt".
// The 20 lines go in one write, synced, after cutting off a partial last line
// that an interrupted enrolment may have left (complete lines are kept).
// Returns 0 when the label log line was written, -1 otherwise. If the feature
// file cannot be opened or written (or features is null) it returns -1 at
// once, without retraining. Does not change `svm` or nClass.
ZVE_EXPORT int svm_zve_train(int label, float (*features)[128]);

// The recognition classifier, loaded by svm_zve_init.
extern ZVE_EXPORT SVM_FACE_LIBSVM svm;
// Class count of the model loaded by svm_zve_init; 0 before.
extern ZVE_EXPORT int nClass;
// The feature file enrolment reads back ("./ruvo/omz_data/face_features.txt").
extern ZVE_EXPORT std::string data_path;
// Where enrolment saves the model ("./ruvo/omz_data/svm_net.yaml"); empty
// means no save.
extern ZVE_EXPORT std::string out_path;

#endif  // ZVE_FACE_LIGHTENED_ZVE_H
