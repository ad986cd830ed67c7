// zve-face's commands on still pictures and the working folder, one file
// each (cli/detect.cpp, cli/enrol.cpp, cli/identify.cpp, cli/check.cpp). Each parses its own options from
// argv[first..] and returns the exit status: 0 done, 1 failed (a picture or
// more could not be read), 2 a mistake on the command line (UsageError).
#ifndef ZVE_FACE_CLI_COMMANDS_H
#define ZVE_FACE_CLI_COMMANDS_H

namespace zvecli {

// Each command's lines of `zve-face --help`, also the head of its own --help.
extern const char* const kDetectUsage;
extern const char* const kEnrolUsage;
extern const char* const kIdentifyUsage;
extern const char* const kCheckUsage;

int cmdDetect(int argc, char** argv, int first);
int cmdEnrol(int argc, char** argv, int first);
int cmdIdentify(int argc, char** argv, int first);
int cmdCheck(int argc, char** argv, int first);

}  // namespace zvecli

#endif  // ZVE_FACE_CLI_COMMANDS_H
