// zve-face serve: the web server with the page (enrol, identify, remove
// people from a browser).
#ifndef ZVE_FACE_SERVE_SERVE_H
#define ZVE_FACE_SERVE_SERVE_H

namespace zveserve {

// Runs the server until SIGINT or SIGTERM; argv[first..argc) holds the
// options after "serve" (0 at once for --help). Throws zvecli::UsageError
// for bad options, HostError when the networks cannot be loaded or the
// address cannot be bound.
int cmdServe(int argc, char** argv, int first);

}  // namespace zveserve

#endif  // ZVE_FACE_SERVE_SERVE_H
