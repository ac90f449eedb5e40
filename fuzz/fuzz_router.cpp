// The daemon's handling of hostile connections, through the same code path
// as sockets the server accepts: a Router on a private Unix path and its loop,
// with ClientConnections on socket pairs.
//
// Two hostile peers send what the input scripts (raw bytes, frames, commands
// built from a protocol vocabulary, possibly cut short), read or stop reading,
// and hang up mid-frame; the loop runs in between. Afterwards a well-behaved
// peer must still get its replies and its own publication, byte for byte, and
// when the router shuts down every connection's socket must be closed.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "kelvra/codec.h"
#include "kelvra/dictionary.h"
#include "kelvra/router.h"

namespace {

using kelvra_fuzz::Bytes;
using kelvra_fuzz::frame;
using kelvra_fuzz::put_int32;
using kelvra_fuzz::put_string;

const char* const kKeys[] = {"code", "key", "channel", "alias", "type", "create", "name", "fid", "bad key", ""};
const char* const kValues[] = {"0", "1", "2", "3", "4", "5", "6", "7", "9", "10", "-1", "-3", "11",
                               "2147483647", "99999999999", "x", "", " 1", "probe", "camera"};

// Reads everything the peer socket holds and parses the frames out of it.
struct Peer {
  int fd = -1;
  Bytes pending;
  bool closed = false;

  void send(const Bytes& bytes) {
    if (closed) return;
    size_t at = 0;
    // A daemon that stops reading must not block the harness: give up on
    // what the socket does not take.
    while (at < bytes.size()) {
      // The daemon may have hung up already: no SIGPIPE for the harness.
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  }

  void receive() {
    unsigned char buffer[65536];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      pending.insert(pending.end(), buffer, buffer + n);
    }
  }

  // The next complete packet (channel, body), false when none is complete.
  bool next_packet(int32_t& channel, Bytes& body) {
    if (pending.size() < 5) return false;
    FUZZ_CHECK(pending[0] == 0x0F);  // the daemon always frames what it sends
    size_t length = size_t(pending[1]) << 24 | size_t(pending[2]) << 16 | size_t(pending[3]) << 8 | pending[4];
    FUZZ_CHECK(length >= 4 && length <= 1048576);
    if (pending.size() < 5 + length) return false;
    memcpy(&channel, pending.data() + 5, 4);
    body.assign(pending.begin() + 9, pending.begin() + 5 + length);
    pending.erase(pending.begin(), pending.begin() + 5 + length);
    return true;
  }

  void hang_up() {
    if (!closed) close(fd);
    closed = true;
  }
};

Bytes command_body(const std::map<std::string, std::string>& fields) {
  Bytes body;
  put_int32(body, 0);
  put_int32(body, static_cast<int32_t>(fields.size()));
  for (const auto& entry : fields) {
    put_string(body, entry.first);
    put_string(body, entry.second);
  }
  return body;
}

std::string pick(FuzzedDataProvider& input, const char* const* table, size_t count) {
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) return input.ConsumeRandomLengthString(12);
  return table[input.ConsumeIntegralInRange<size_t>(0, count - 1)];
}

// A command from the protocol's vocabulary; its count may lie and the packet
// may be cut short anywhere.
Bytes hostile_command(FuzzedDataProvider& input) {
  Bytes body;
  put_int32(body, 0);
  int pairs = input.ConsumeIntegralInRange<int>(0, 6);
  int announced = input.ConsumeBool() ? pairs : input.ConsumeIntegralInRange<int>(-2, 8);
  put_int32(body, announced);
  for (int i = 0; i < pairs; ++i) {
    put_string(body, pick(input, kKeys, sizeof(kKeys) / sizeof(*kKeys)));
    put_string(body, pick(input, kValues, sizeof(kValues) / sizeof(*kValues)));
  }
  if (input.ConsumeIntegralInRange<int>(0, 5) == 0) body.resize(input.ConsumeIntegralInRange<size_t>(0, body.size()));
  return frame(body);
}

class Harness {
 public:
  Harness() {
    char pattern[] = "/tmp/kelvra-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    directory = pattern;
    loop = std::make_shared<kelvra::IOLoop>();
    router = std::make_shared<kelvra::Router>(loop, directory + "/d.sock");
    loop->add_handler(router);
    for (Peer& peer : peers) peer.fd = attach();
    good.fd = attach();
  }

  ~Harness() {
    router->shutdown();
    // Every connection is gone with the router: no descriptor may outlive it.
    for (int fd : daemon_side) FUZZ_CHECK(fcntl(fd, F_GETFD) == -1 && errno == EBADF);
    for (Peer& peer : peers) peer.hang_up();
    good.hang_up();
    unlink((directory + "/d.sock").c_str());
    rmdir(directory.c_str());
  }

  // One loop slice; the daemon must never let an exception out.
  void run() { loop->wait(1); }

  Peer peers[2];
  Peer good;

  // The well-behaved client: lookup, subscribe, publish to itself. Every
  // reply and the payload must come back however the others behaved.
  void probe() {
    good.send(frame(command_body({{"alias", "probe"}, {"code", "5"}, {"key", "7001"}})));
    int32_t channel = -1;
    bool subscribed = false, echoed = false;
    const Bytes payload = {'p', 'r', 'o', 'b', 'e', 0, 1, 2, 0xFF};
    for (int slice = 0; slice < 200 && !echoed; ++slice) {
      run();
      good.receive();
      int32_t id;
      Bytes body;
      while (good.next_packet(id, body)) {
        if (id == 0) {
          auto reply = kelvra::Message::unpack<kelvra::Dictionary>(message_of(body));
          int key = reply->get<int>("key", -1);
          if (key == 7001) {
            FUZZ_CHECK(!reply->contains("error"));
            channel = reply->get<int>("channel", -1);
            FUZZ_CHECK(channel > 0);
            Bytes subscribe = command_body({{"channel", std::to_string(channel)}, {"code", "1"}, {"key", "7002"}});
            good.send(frame(subscribe));
          } else if (key == 7002) {
            FUZZ_CHECK(reply->get<int>("code", -9) == 0);
            subscribed = true;
            Bytes data;
            put_int32(data, channel);
            data.insert(data.end(), payload.begin(), payload.end());
            good.send(frame(data));
          }
        } else if (id == channel && subscribed && body == payload) {
          echoed = true;
        }
      }
    }
    FUZZ_CHECK(echoed);
  }

 private:
  static std::shared_ptr<kelvra::Message> message_of(const Bytes& body) {
    auto* block = static_cast<unsigned char*>(malloc(body.empty() ? 1 : body.size()));
    if (!body.empty()) memcpy(block, body.data(), body.size());
    return std::make_shared<kelvra::BufferedMessage>(block, body.size(), true);
  }

  // A connection set up as the server sets up an accepted one.
  int attach() {
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
    auto connection = std::make_shared<kelvra::ClientConnection>(pair[0], router);
    loop->add_handler(connection);
    router->handle_connect(connection);
    daemon_side.push_back(pair[0]);
    return pair[1];
  }

  std::string directory;
  std::shared_ptr<kelvra::IOLoop> loop;
  std::shared_ptr<kelvra::Router> router;
  std::vector<int> daemon_side;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Harness harness;
  int slices = 0;
  while (input.remaining_bytes() > 0) {
    Peer& peer = harness.peers[input.ConsumeIntegralInRange<int>(0, 1)];
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        peer.send(input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(1, 64)));
        break;
      case 1: {  // a frame on a channel near the ones in use, with any body
        Bytes body;
        put_int32(body, input.ConsumeIntegralInRange<int32_t>(-2, 4));
        Bytes rest = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(0, 96));
        body.insert(body.end(), rest.begin(), rest.end());
        if (input.ConsumeIntegralInRange<int>(0, 7) == 0) body.resize(input.ConsumeIntegralInRange<size_t>(0, 3));
        peer.send(frame(body));
        break;
      }
      case 2:
        peer.send(hostile_command(input));
        break;
      case 3:
        // Slices cost a millisecond of wall time each; a few are enough to
        // interleave reading, routing and writing.
        if (slices++ < 8) harness.run();
        break;
      case 4:
        peer.receive();
        peer.pending.clear();
        break;
      default:
        peer.hang_up();
        break;
    }
  }
  harness.probe();
  return 0;
}
