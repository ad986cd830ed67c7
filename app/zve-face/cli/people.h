// zve-face people list | rename | remove | export | import.
#ifndef ZVE_FACE_CLI_PEOPLE_H
#define ZVE_FACE_CLI_PEOPLE_H

namespace zvecli {

extern const char* const kPeopleUsage;

// argv[first...] are the command's own arguments. Throws UsageError for a
// mistake on the command line and HostError (BundleError for a refused
// bundle) for a failure.
int cmdPeople(int argc, char** argv, int first);

}  // namespace zvecli

#endif  // ZVE_FACE_CLI_PEOPLE_H
