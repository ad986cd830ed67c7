#include "host/tests/file_steps.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct State {
  std::mutex mutex;
  bool armed = false;
  int kill = 0;
  int count = 0;
  std::vector<std::string> steps;
  std::string log;  // ZVE_TEST_FILE_STEPS
};

State& state() {
  static State* s = [] {
    State* made = new State;  // never destroyed: wrapped calls may come during exit
    const char* log = std::getenv("ZVE_TEST_FILE_STEPS");
    const char* kill = std::getenv("ZVE_TEST_KILL_AFTER_STEP");
    if (log != nullptr && *log != '\0') made->log = log;
    if (kill != nullptr) made->kill = std::atoi(kill);
    made->armed = !made->log.empty() || made->kill > 0;
    return made;
  }();
  return *s;
}

bool inFolder(const char* path) { return path != nullptr && std::strstr(path, "omz_data") != nullptr; }

std::string pathOf(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// One step done: recorded, written to the log, and the process killed when
// it is the one asked for.
void stepDone(const std::string& step) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.armed) return;
  ++s.count;
  s.steps.push_back(step);
  if (!s.log.empty()) {
    const int fd = ::open(s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = step + "\n";
      const ssize_t written = ::write(fd, line.data(), line.size());
      (void)written;
      ::close(fd);
    }
  }
  if (s.kill > 0 && s.count == s.kill) ::kill(::getpid(), SIGKILL);
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace filesteps {

void start(int kill) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.armed = true;
  s.kill = kill;
  s.count = 0;
  s.steps.clear();
}

std::vector<std::string> steps() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.steps;
}

void stop() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.armed = false;
  s.kill = 0;
}

ChildRun runChild(const std::function<void()>& change, int kill) {
  ChildRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    start(kill);
    int status = 0;
    try {
      change();
    } catch (...) {
      status = 3;
    }
    std::string all;
    for (const std::string& step : steps()) all += step + "\n";
    const ssize_t written = ::write(fds[1], all.data(), all.size());
    (void)written;
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    run.steps.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return run;
}

}  // namespace filesteps

extern "C" {

int rename(const char* from, const char* to) {
  static auto call = real<int (*)(const char*, const char*)>("rename");
  const int r = call(from, to);
  if (r == 0 && inFolder(to)) stepDone(std::string("rename ") + from + " -> " + to);
  return r;
}

int link(const char* from, const char* to) {
  static auto call = real<int (*)(const char*, const char*)>("link");
  const int r = call(from, to);
  if (r == 0 && inFolder(to)) stepDone(std::string("link ") + from + " -> " + to);
  return r;
}

int unlink(const char* path) {
  static auto call = real<int (*)(const char*)>("unlink");
  const int r = call(path);
  if (r == 0 && inFolder(path)) stepDone(std::string("unlink ") + path);
  return r;
}

int ftruncate(int fd, off_t length) {
  static auto call = real<int (*)(int, off_t)>("ftruncate");
  const int r = call(fd, length);
  if (r == 0) {
    const std::string path = pathOf(fd);
    if (inFolder(path.c_str())) stepDone("ftruncate " + path + " " + std::to_string(length));
  }
  return r;
}

int fsync(int fd) {
  static auto call = real<int (*)(int)>("fsync");
  const int r = call(fd);
  if (r == 0) {
    const std::string path = pathOf(fd);
    if (inFolder(path.c_str())) stepDone("fsync " + path);
  }
  return r;
}

}  // extern "C"
