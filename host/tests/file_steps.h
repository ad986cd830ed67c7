// The file steps a process takes in a working folder, seen from outside:
// link, rename, unlink, truncate and fsync calls on paths under omz_data/
// are wrapped (the wrappers are linked into a test program, or preloaded
// into zve-face with LD_PRELOAD) and counted, so that a test can list the
// steps of a change and kill the process right after any one of them.
//
// In a preloaded process the environment arms them: ZVE_TEST_FILE_STEPS
// names a file that gets one line per step ("rename a -> b"), and
// ZVE_TEST_KILL_AFTER_STEP=K sends the process SIGKILL right after step K.
#ifndef ZVE_FACE_HOST_TESTS_FILE_STEPS_H
#define ZVE_FACE_HOST_TESTS_FILE_STEPS_H

#include <functional>
#include <string>
#include <vector>

namespace filesteps {

// Starts counting from 0 and recording; kill > 0 kills the process right
// after that step.
void start(int kill = 0);
// The steps since start(), one "call path" string each.
std::vector<std::string> steps();
// Stops recording (counts nothing until the next start()).
void stop();

// What a change run in a child process did.
struct ChildRun {
  std::vector<std::string> steps;  // its steps, when it was not killed
  bool killed = false;             // by SIGKILL after the step asked for
  bool succeeded = false;          // ended with status 0 (change returned, did not throw)
};
// Runs change in a forked child, counting its steps and killed right after
// step `kill` (0: not killed).
ChildRun runChild(const std::function<void()>& change, int kill);

}  // namespace filesteps

#endif  // ZVE_FACE_HOST_TESTS_FILE_STEPS_H
