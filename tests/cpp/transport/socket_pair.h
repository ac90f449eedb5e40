// Socket fixtures shared by the transport tests.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace transport_test {

// A connected Unix stream pair; both ends closed on destruction. The writer
// end (first) is non-blocking like every socket the library drives.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair(bool nonblocking_peer = true) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    if (nonblocking_peer) fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    close_end(0);
    close_end(1);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  int near() const { return fds[0]; }
  int far() const { return fds[1]; }
};

// Everything readable on a non-blocking descriptor right now.
inline std::string drain(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

inline std::string frame(const std::string& payload) {
  std::string out = "\x0f";
  size_t n = payload.size();
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + payload;
}

}  // namespace transport_test
