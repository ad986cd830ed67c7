// zve-face visitors and zve-face sightings (cli/visitors.cpp).
#ifndef ZVE_FACE_CLI_VISITORS_H
#define ZVE_FACE_CLI_VISITORS_H

namespace zvecli {

extern const char* const kVisitorsUsage;

// sightings: the sightings command, else the visitors command.
int cmdVisitors(int argc, char** argv, int first, bool sightings);

}  // namespace zvecli

#endif  // ZVE_FACE_CLI_VISITORS_H
