// zve-face evaluate: measures the open-set decision on a folder of labelled
// pictures (enrol/, probe/, strangers/) in a scratch working folder.
#ifndef ZVE_FACE_CLI_EVALUATE_H
#define ZVE_FACE_CLI_EVALUATE_H

namespace zvecli {

extern const char* const kEvaluateUsage;

// argv[first..] are evaluate's options and DIR. Returns the exit status;
// throws UsageError for a command-line mistake.
int cmdEvaluate(int argc, char** argv, int first);

}  // namespace zvecli

#endif  // ZVE_FACE_CLI_EVALUATE_H
