// zve-face's commands on video: watch (follow and name the faces of a file,
// a camera or a stream) and enrol --video (one person from a clip).
#ifndef ZVE_FACE_CLI_VIDEO_COMMANDS_H
#define ZVE_FACE_CLI_VIDEO_COMMANDS_H

namespace zvecli {

// Exit statuses beyond 0 (done), 1 (failed) and 2 (usage).
constexpr int kExitSourceBroke = 3;  // a stream was lost or a file ended early; what came before is written

// Their lines of `zve-face --help`, also the head of their own --help.
extern const char* const kWatchUsage;
extern const char* const kEnrolVideoUsage;

// argv[first...] are the command's own arguments. Throw UsageError for a
// mistake on the command line and HostError for a failure.
int cmdWatch(int argc, char** argv, int first);
int cmdEnrolVideo(int argc, char** argv, int first);

}  // namespace zvecli

#endif  // ZVE_FACE_CLI_VIDEO_COMMANDS_H
