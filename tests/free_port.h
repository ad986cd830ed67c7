// A loopback TCP port nobody listens on now, for the tests and benchmarks
// that start a server of their own (the kernel's choice of a free port, so
// that runs in parallel do not meet).
#ifndef ZVE_FACE_TESTS_FREE_PORT_H
#define ZVE_FACE_TESTS_FREE_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// 0 when no socket could be bound.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

#endif  // ZVE_FACE_TESTS_FREE_PORT_H
