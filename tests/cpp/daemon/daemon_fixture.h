// Helpers for the daemon tests: a Router on a private Unix path, client
// sockets that speak raw frames, and a parser for what the daemon sends back.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvra/codec.h"
#include "kelvra/dictionary.h"
#include "kelvra/router.h"

namespace kelvra_test {

using Fields = std::map<std::string, std::string>;

inline std::string frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string out(1, '\x0F');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + payload;
}

inline std::string int32(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

inline std::string packed_string(const std::string& text) { return int32(static_cast<int32_t>(text.size())) + text; }

inline std::string packed_dictionary(const Fields& fields) {
  std::string out = int32(static_cast<int32_t>(fields.size()));
  for (const auto& entry : fields) out += packed_string(entry.first) + packed_string(entry.second);
  return out;
}

inline std::string packet(int32_t channel, const std::string& payload) { return int32(channel) + payload; }

inline std::string command_frame(const Fields& fields) { return frame(packet(0, packed_dictionary(fields))); }

inline std::shared_ptr<kelvra::Dictionary> dictionary(const Fields& fields) {
  auto d = std::make_shared<kelvra::Dictionary>();
  for (const auto& entry : fields) d->set<std::string>(entry.first, entry.second);
  return d;
}

inline Fields fields_of(const kelvra::Dictionary& d) { return Fields(d.begin(), d.end()); }

struct Packet {
  int32_t channel;
  std::string payload;
  Fields fields() const {
    std::string copy = payload;
    auto message = std::make_shared<kelvra::BufferedMessage>(reinterpret_cast<unsigned char*>(&copy[0]),
                                                             copy.size(), false);
    return fields_of(*kelvra::Message::unpack<kelvra::Dictionary>(message));
  }
};

// Splits a byte stream into packets; leftover bytes of an incomplete frame stay.
class FrameParser {
 public:
  void feed(const std::string& bytes) { pending += bytes; }
  std::vector<Packet> take() {
    std::vector<Packet> packets;
    while (pending.size() >= 5) {
      EXPECT_EQ(pending[0], '\x0F');
      uint32_t n = 0;
      for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<unsigned char>(pending[i]);
      if (pending.size() < 5 + n) break;
      std::string body = pending.substr(5, n);
      pending.erase(0, 5 + n);
      EXPECT_GE(body.size(), 4u);
      int32_t channel;
      memcpy(&channel, body.data(), 4);
      packets.push_back({channel, body.substr(4)});
    }
    return packets;
  }

 private:
  std::string pending;
};

// Everything readable on fd right now (fd must be non-blocking); sets *eof on end of stream.
inline std::string read_available(int fd, bool* eof = nullptr) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 && eof) *eof = true;
    break;
  }
  return out;
}

inline void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      continue;
    }
    ASSERT_GT(n, 0) << strerror(errno);
    done += static_cast<size_t>(n);
  }
}

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kelvra-test-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

inline int connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// A Router on a fresh Unix path plus client connections over socketpairs, so
// tests drive the router directly and read its output as raw bytes.
class RouterTest : public ::testing::Test {
 protected:
  struct Peer {
    int fd;  // the client's end
    std::shared_ptr<kelvra::ClientConnection> connection;
    FrameParser parser;
  };

  void SetUp() override {
    loop = std::make_shared<kelvra::IOLoop>();
    router = std::make_shared<kelvra::Router>(loop, directory.path + "/router.sock");
  }

  void TearDown() override {
    router->shutdown();
    for (auto& peer : peers) close(peer->fd);
  }

  Peer& add_peer() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    auto peer = std::make_unique<Peer>();
    peer->fd = pair[1];
    peer->connection = std::make_shared<kelvra::ClientConnection>(pair[0], router);
    router->handle_connect(peer->connection);
    peers.push_back(std::move(peer));
    return *peers.back();
  }

  // The reply the router gives to a command.
  Fields reply(Peer& peer, const Fields& command) {
    auto answer = router->handle_command(peer.connection, dictionary(command));
    return answer ? fields_of(*answer) : Fields{};
  }

  // Flushes the connection's queue and returns the packets that reached the client.
  std::vector<Packet> received(Peer& peer) {
    peer.connection->write();
    peer.parser.feed(read_available(peer.fd));
    return peer.parser.take();
  }

  // Looks name up (creating it) and returns its identifier.
  int lookup(Peer& peer, const std::string& name, const std::string& type = "") {
    auto result = reply(peer, {{"code", "5"}, {"key", "0"}, {"alias", name}, {"type", type}});
    return std::stoi(result.at("channel"));
  }

  TempDir directory;
  std::shared_ptr<kelvra::IOLoop> loop;
  std::shared_ptr<kelvra::Router> router;
  std::vector<std::unique_ptr<Peer>> peers;
};

}  // namespace kelvra_test
