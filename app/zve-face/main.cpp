// zve-face: a command-line host of libzve_face.so. It drives the library
// only through its exported entries, as a camera application would, on
// picture files, video and a web server instead of camera frames. This file
// only dispatches, on the table of commands (base/commands.h): each command
// is in a file of its own and registers itself there.
//
// Run it in a working folder holding ./ruvo/ (zve-face init makes one); the
// detection networks are read from /home/ubuntu/models/.
#include <exception>
#include <iostream>
#include <string>

#include "base/commands.h"
#include "base/common.h"
#include "base/verbosity.h"
#include "host/files.h"

#ifndef ZVE_FACE_VERSION
#define ZVE_FACE_VERSION "unknown"
#endif

using namespace zvecli;

int main(int argc, char** argv) {
  const std::string word = argc < 2 ? "" : argv[1];
  if (word.empty() || word == "-h" || word == "--help" || word == "help") {
    std::cout << commandList();
    return word.empty() ? 2 : 0;
  }
  if (word == "--version" || word == "-V") {
    std::cout << "zve-face " << ZVE_FACE_VERSION << "\n";
    return 0;
  }
  const Command* command = findCommand(word, argc, argv);
  if (command == nullptr) {
    fail("unknown command '" + word + "'; see 'zve-face --help'");
    return 2;
  }
  // Quiet until the command's --verbose says otherwise (parsed before any work).
  setVerbose(false);
  try {
    return command->run(argc, argv, 2);
  } catch (const UsageError& e) {
    fail(std::string(e.what()) + "; see 'zve-face " + commandName(*command) + " --help'");
    return 2;
  } catch (const zvehost::HostError& e) {
    fail(e.what());
    return 1;
  } catch (const std::exception& e) {
    fail(std::string("unexpected failure: ") + e.what());
    return 1;
  }
}
