// A scripted stand-in for the routing daemon: a listening Unix socket in a
// temp dir; the test reads what the client sent and writes replies, events
// and data packets by hand. Reads time out after 2 s so a missing packet
// fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelvra/client.h"
#include "kelvra/codec.h"
#include "kelvra/dictionary.h"

namespace kelvra_test {

using Bytes = std::vector<unsigned char>;

struct Packet {
  int channel = -1;
  Bytes payload;
};

inline Bytes bytes_of(const kelvra::Buffer& buffer) {
  Bytes out(buffer.get_length());
  if (!out.empty()) buffer.copy_data(0, out.data(), out.size());
  return out;
}

inline std::shared_ptr<kelvra::Message> message_of(const Bytes& bytes) {
  auto* block = static_cast<unsigned char*>(malloc(bytes.size() ? bytes.size() : 1));
  if (!bytes.empty()) memcpy(block, bytes.data(), bytes.size());
  return std::make_shared<kelvra::BufferedMessage>(block, bytes.size(), true);
}

// Little helper to build payloads field by field, as the publisher does.
struct PayloadBuilder {
  kelvra::MessageWriter writer;
  PayloadBuilder& i32(int v) { writer.write_integer(v); return *this; }
  PayloadBuilder& i64(long v) { writer.write_long(v); return *this; }
  PayloadBuilder& raw(const Bytes& b) { writer.write_buffer(b.data(), b.size()); return *this; }
  Bytes bytes() const { return Bytes(writer.get_data(), writer.get_data() + writer.get_length()); }
};

class FakeDaemon {
 public:
  FakeDaemon() {
    char pattern[] = "/tmp/kelvra-fake-XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/daemon.sock";
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 8) != 0)
      ADD_FAILURE() << "fake daemon cannot listen on " << path;
  }
  ~FakeDaemon() {
    if (peer >= 0) close(peer);
    close(listener);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }

  // Connects a client (the connect completes against the backlog) and accepts it.
  std::shared_ptr<kelvra::Client> connect_client(const std::string& name = "") {
    auto client = std::make_shared<kelvra::Client>(name, path);
    accept_peer();
    return client;
  }

  void accept_peer() {
    if (peer >= 0) close(peer);
    peer = accept(listener, nullptr, nullptr);
    timeval timeout{2, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }

  // Whether a byte is waiting within ms milliseconds.
  bool readable(int ms = 0) const {
    pollfd entry{peer, POLLIN, 0};
    return poll(&entry, 1, ms) > 0;
  }

  Packet read_packet() {
    Packet packet;
    unsigned char header[5];
    if (!read_exact(header, 5)) return packet;
    EXPECT_EQ(header[0], 0x0F);
    uint32_t length = (uint32_t(header[1]) << 24) | (uint32_t(header[2]) << 16) | (uint32_t(header[3]) << 8) | header[4];
    Bytes body(length);
    if (length && !read_exact(body.data(), length)) return packet;
    EXPECT_GE(length, 4u);
    memcpy(&packet.channel, body.data(), 4);
    packet.payload.assign(body.begin() + 4, body.end());
    return packet;
  }

  std::shared_ptr<kelvra::Dictionary> read_command() {
    Packet packet = read_packet();
    EXPECT_EQ(packet.channel, 0);
    if (packet.channel != 0) return std::make_shared<kelvra::Dictionary>();
    return kelvra::Message::unpack<kelvra::Dictionary>(message_of(packet.payload));
  }

  // Commands the client has sent so far (none pending within 50 ms).
  std::vector<std::shared_ptr<kelvra::Dictionary>> drain_commands() {
    std::vector<std::shared_ptr<kelvra::Dictionary>> commands;
    while (readable(50)) commands.push_back(read_command());
    return commands;
  }

  void send_packet(int channel, const Bytes& payload) {
    Bytes frame(9 + payload.size());
    uint32_t length = static_cast<uint32_t>(payload.size() + 4);
    frame[0] = 0x0F;
    frame[1] = length >> 24;
    frame[2] = length >> 16;
    frame[3] = length >> 8;
    frame[4] = length;
    memcpy(frame.data() + 5, &channel, 4);
    if (!payload.empty()) memcpy(frame.data() + 9, payload.data(), payload.size());
    size_t sent = 0;
    while (sent < frame.size()) {
      ssize_t n = ::send(peer, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "fake daemon cannot write";
        return;
      }
      sent += n;
    }
  }

  void send_control(const kelvra::Dictionary& dictionary) {
    send_packet(0, bytes_of(*kelvra::Message::pack(dictionary)));
  }

  // A lookup result for command key, as the daemon sends it.
  void reply_lookup(int key, int channel) {
    kelvra::Dictionary reply;
    reply.set<int>("code", -2);
    reply.set<int>("key", key);
    reply.set<int>("channel", channel);
    send_control(reply);
  }

  void reply_error(int key, const std::string& text) {
    kelvra::Dictionary reply;
    reply.set<int>("code", -1);
    reply.set<int>("key", key);
    reply.set<std::string>("error", text);
    send_control(reply);
  }

  void send_event(int channel, const std::string& type, int subscribers) {
    kelvra::Dictionary event;
    event.set<int>("code", -3);
    event.set<int>("channel", channel);
    event.set<std::string>("type", type);
    event.set<int>("subscribers", subscribers);
    send_control(event);
  }

  std::string dir;
  std::string path;
  int listener = -1;
  int peer = -1;

 private:
  bool read_exact(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(peer, out + got, n - got, 0);
      if (r <= 0) {
        ADD_FAILURE() << "fake daemon: expected " << n << " bytes, got " << got;
        return false;
      }
      got += r;
    }
    return true;
  }
};

// Runs the client's input handling until what the fake daemon wrote has been
// read (a Unix socket delivers written bytes at once).
inline void pump(kelvra::Client& client) {
  pollfd entry{client.get_file_descriptor(), POLLIN, 0};
  while (poll(&entry, 1, 0) > 0 && client.handle_input()) {
  }
}

}  // namespace kelvra_test
