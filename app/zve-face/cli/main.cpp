// zve-face: a command-line host of libzve_face.so. It drives the library
// only through its exported entries, as a camera application would, on
// picture files, video and a web server instead of camera frames. This file
// only dispatches: each command is in a file of its own (README, Layout).
//
// Run it in a working directory holding ./ruvo/ (embedding network and fully
// connected parameters); ./ruvo/omz_data/ is created when missing. The
// detection networks are read from /home/ubuntu/models/.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/visitors.h"
#include "evaluate/evaluate.h"
#include "host/files.h"
#ifdef ZVE_FACE_HOST_VIDEO
#include "site/site_options.h"
#include "video/video_commands.h"
#endif
#ifdef ZVE_FACE_WITH_SERVE
#include "serve/serve.h"
#endif
#ifdef ZVE_FACE_WITH_SITE
#include "cli/people.h"
#endif

using namespace zvecli;

namespace {

const char* const kServeUsage =
    "  zve-face serve    [--bind ADDRESS] [--port N] [--token T] [--camera SOURCE] [--queue N]\n"
    "                    [--max-upload-mb N] [--max-pixels N] [--max-connections-per-address N]\n"
    "                    [--threshold P] [--align|--square]\n"
    "                    [--mqtt URL ...] [--gallery-sync] [--gallery-topic TOPIC] [--detect-every N]\n"
    "      web page and JSON API on http://127.0.0.1:8080/ (see docs/serve.md); with --mqtt\n"
    "      the camera's events on a broker as for watch, and --gallery-sync keeps the\n"
    "      gallery in step with every board on the broker (see docs/site.md)\n";

const char* const kCommonUsage =
    "--crop aligned (the default) embeds faces warped onto a five-point template by\n"
    "their landmarks, --crop square (or --square) square crops around the box; --align\n"
    "is --crop aligned. Enrol and identify with the same crop.\n"
    "DIR defaults to ./out. Run in a folder holding ./ruvo/; detection networks are\n"
    "read from /home/ubuntu/models/. 'zve-face COMMAND --help' shows a command's options.\n";

std::string usage() {
  std::string u = std::string("usage:\n") + kDetectUsage + kEnrolUsage + kIdentifyUsage + kCheckUsage +
                  kServeUsage + kEvaluateUsage;
#ifdef ZVE_FACE_WITH_SITE
  u += kPeopleUsage;
#endif
  u += kVisitorsUsage;
  u += kCommonUsage;
#ifdef ZVE_FACE_HOST_VIDEO
  u += kWatchUsage;
  u += zvesite::kSiteUsage;
  u += kEnrolVideoUsage;
#endif
  return u;
}

bool isEnrol(const std::string& command) { return command == "enrol" || command == "enroll"; }

int dispatch(const std::string& command, int argc, char** argv) {
#ifdef ZVE_FACE_HOST_VIDEO
  if (command == "watch") return cmdWatch(argc, argv, 2);
  // enrol --video before enrol: its options are its own.
  if (isEnrol(command) && std::find(argv + 2, argv + argc, std::string("--video")) != argv + argc) {
    return cmdEnrolVideo(argc, argv, 2);
  }
#endif
  if (command == "detect") return cmdDetect(argc, argv, 2);
  if (isEnrol(command)) return cmdEnrol(argc, argv, 2);
  if (command == "identify") return cmdIdentify(argc, argv, 2);
  if (command == "check") return cmdCheck(argc, argv, 2);
  if (command == "evaluate") return cmdEvaluate(argc, argv, 2);
  if (command == "visitors" || command == "sightings") return cmdVisitors(argc, argv, 2, command == "sightings");
#ifdef ZVE_FACE_WITH_SITE
  if (command == "people") return cmdPeople(argc, argv, 2);
#endif
#ifdef ZVE_FACE_WITH_SERVE
  if (command == "serve") return zveserve::cmdServe(argc, argv, 2);
#endif
  throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc < 2 ? "" : argv[1];
  if (command.empty() || command == "-h" || command == "--help" || command == "help") {
    std::cout << usage();
    return command.empty() ? 2 : 0;
  }
  try {
    return dispatch(command, argc, argv);
  } catch (const UsageError& e) {
    fail(e.what());
    std::cerr << (e.help().empty() ? usage() : e.help());
    return 2;
  } catch (const zvehost::HostError& e) {
    fail(e.what());
    return 1;
  } catch (const std::exception& e) {
    fail(std::string("unexpected failure: ") + e.what());
    return 1;
  }
}
