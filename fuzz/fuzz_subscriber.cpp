// Subscriber chunk reassembly fed arbitrary packets, half of them through the
// client's socket (framing, channel dispatch, views of views) and half handed
// straight to data_callback.
//
// A plain model of the documented rules is the oracle: whole messages,
// completed chunk lists (bytes and length), what is dropped, the pending
// count and its bound. Packets come from other processes, so nothing here
// may throw either.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "kelvra/codec.h"
#include "kelvra/dictionary.h"
#include "kelvra/subscriber.h"

namespace {

using kelvra_fuzz::Bytes;
using kelvra_fuzz::frame;
using kelvra_fuzz::put_int32;
using kelvra_fuzz::put_int64;

// The fake daemon answers every lookup with this channel, so the subscriber must end up on it and
// every socket packet below is framed to it.
constexpr int kChannel = 3;

// An empty buffer skips copy_data, so a zero-length message gives an empty vector without a copy
// call.
Bytes bytes_of(const kelvra::Buffer& buffer) {
  Bytes out(buffer.get_length());
  if (!out.empty()) FUZZ_CHECK(buffer.copy_data(0, out.data(), out.size()) == out.size());
  return out;
}

// An empty body still gets a one-byte block, so the code never relies on what malloc(0) returns.
std::shared_ptr<kelvra::Message> message_of(const Bytes& bytes) {
  auto* block = static_cast<unsigned char*>(malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) memcpy(block, bytes.data(), bytes.size());
  return std::make_shared<kelvra::BufferedMessage>(block, bytes.size(), true);
}

// The reassembly rules, written out plainly.
class Model {
 public:
  explicit Model(int limit) : limit(limit) {}

  // What the packet delivers, if anything.
  bool accept(const Bytes& p, Bytes& delivered) {
    if (p.size() < 4) return false;
    int32_t index = read32(p, 0);
    if (index < 0) {
      delivered.assign(p.begin() + 4, p.end());
      return true;
    }
    if (p.size() < 12) return false;
    int64_t id = read64(p, 4);
    size_t header = index == 0 ? 24 : 12;
    auto entry = table.find(id);
    // Any bad chunk for a known id discards the whole list. A repeated index 0 skips its 24-byte
    // header but keeps the list's original sizes.
    if (entry != table.end()) {
      if (p.size() < header || !set_chunk(entry->second, index, Bytes(p.begin() + header, p.end()))) {
        table.erase(entry);
        return false;
      }
    } else {
      if (index != 0 || p.size() < 24) return false;
      int64_t total = read64(p, 12);
      int32_t chunk_size = read32(p, 20);
      // Totals beyond INT32_MAX are refused so the narrowing at 548 stays exact.
      if (total <= 0 || total > INT32_MAX || chunk_size <= 0) return false;
      // The lowest id is evicted once the table already exceeds the limit, so up to limit + 1
      // lists can be pending. Eviction happens before chunk 0 is checked, so a rejected first
      // chunk can still evict.
      if (limit > 0 && table.size() > static_cast<size_t>(limit)) table.erase(table.begin());
      List list{static_cast<int>(total), chunk_size,
                static_cast<int>((total + chunk_size - 1) / chunk_size), {}};
      if (!set_chunk(list, 0, Bytes(p.begin() + 24, p.end()))) return false;
      entry = table.emplace(id, list).first;
    }
    const List& list = entry->second;
    // A list completes only when every slot holds a chunk, and it is removed once delivered.
    if (static_cast<int>(list.chunks.size()) != list.slots) return false;
    delivered.clear();
    for (const Bytes& chunk : list.chunks) delivered.insert(delivered.end(), chunk.begin(), chunk.end());
    FUZZ_CHECK(delivered.size() == static_cast<size_t>(list.length));
    table.erase(entry);
    return true;
  }

  // Compared with the subscriber's pending count after every packet.
  size_t pending() const { return table.size(); }

 private:
  struct List {
    int length;
    int chunk_size;
    int slots;
    std::vector<Bytes> chunks;  // filled in index order
  };

  static int32_t read32(const Bytes& p, size_t at) {
    int32_t v;
    memcpy(&v, p.data() + at, 4);
    return v;
  }
  static int64_t read64(const Bytes& p, size_t at) {
    int64_t v;
    memcpy(&v, p.data() + at, 8);
    return v;
  }

  static bool set_chunk(List& list, int index, Bytes chunk) {
    // A chunk may replace one already held or extend the list by one; skipping ahead, for example
    // index 2 with one chunk held, is refused.
    if (index < 0 || index >= list.slots || static_cast<size_t>(index) > list.chunks.size()) return false;
    // Each chunk but the last must be exactly chunk_size; the last must be the remainder. Index 2
    // of a 10-byte list with chunk size 4 must be 10 - 8 = 2 bytes.
    int64_t expected = index < list.slots - 1 ? list.chunk_size
                                              : list.length - static_cast<int64_t>(index) * list.chunk_size;
    if (static_cast<int64_t>(chunk.size()) != expected) return false;
    if (static_cast<size_t>(index) < list.chunks.size())
      list.chunks[index] = std::move(chunk);
    else
      list.chunks.push_back(std::move(chunk));
    return true;
  }

  int limit;
  std::map<int64_t, List> table;
};

// A stand-in daemon on a private socket that answers every command: lookups
// with channel 3, everything else with a confirmation.
class FakeDaemon {
 public:
  // The client connects before accept4 runs; the listen backlog of one holds that connection until
  // it is accepted.
  FakeDaemon() {
    char pattern[] = "/tmp/kelvra-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    path = std::string(pattern) + "/d.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
    FUZZ_CHECK(listen(listener, 1) == 0);
    client = std::make_shared<kelvra::Client>("", path);
    peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    FUZZ_CHECK(peer >= 0);
    close(listener);
    // The socket path is unlinked after the accept. Dropping the trailing "/d.sock" (7 characters)
    // leaves the temporary directory for rmdir.
    unlink(path.c_str());
    rmdir(path.substr(0, path.size() - 7).c_str());
  }

  // Flushes the client, answers what it sent and lets it read the answers.
  void exchange() {
    for (int round = 0; round < 4; ++round) {
      client->handle_output();
      unsigned char buffer[65536];
      ssize_t n;
      while ((n = read(peer, buffer, sizeof(buffer))) > 0) inbox.insert(inbox.end(), buffer, buffer + n);
      while (inbox.size() >= 5) {
        // Frames from the client are assumed well formed. The 4-byte channel after the 5-byte
        // header is skipped, and the rest is unpacked as a command dictionary.
        size_t length = size_t(inbox[1]) << 24 | size_t(inbox[2]) << 16 | size_t(inbox[3]) << 8 | inbox[4];
        if (inbox.size() < 5 + length) break;
        auto command = kelvra::Message::unpack<kelvra::Dictionary>(
            message_of(Bytes(inbox.begin() + 9, inbox.begin() + 5 + length)));
        inbox.erase(inbox.begin(), inbox.begin() + 5 + length);
        kelvra::Dictionary reply;
        // Each reply echoes the command's key so the client can match it. Lookups (code 5) get
        // code -2 plus the channel; all other commands get code 0.
        reply.set<int>("key", command->get<int>("key", -1));
        bool lookup = command->get<int>("code", 0) == 5;
        reply.set<int>("code", lookup ? -2 : 0);
        if (lookup) reply.set<int>("channel", kChannel);
        Bytes body;
        put_int32(body, 0);
        Bytes packed = bytes_of(*kelvra::Message::pack(reply));
        body.insert(body.end(), packed.begin(), packed.end());
        send(frame(body));
      }
      client->handle_input();
    }
  }

  void send(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      // The peer socket is non-blocking, so a socket too full to take the whole packet fails the
      // check at 653 instead of stalling.
      ssize_t n = write(peer, bytes.data() + at, bytes.size() - at);
      FUZZ_CHECK(n > 0);
      at += static_cast<size_t>(n);
    }
  }

  std::string path;
  std::shared_ptr<kelvra::Client> client;
  int peer = -1;
  Bytes inbox;
};

FakeDaemon& daemon() {
  // One daemon and one client connection serve all inputs; the instance is never destroyed.
  static FakeDaemon* instance = new FakeDaemon();
  return *instance;
}

// A chunk header around a fuzzed body, near what a publisher would send.
Bytes packet_of(FuzzedDataProvider& input) {
  Bytes p;
  // List ids stay in 0..3 and continuation indexes in 0..6, so continuations often land on a
  // pending list.
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:  // raw bytes, whatever they are
      return input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(0, 40));
    case 1:
      put_int32(p, -1);
      break;
    case 2:  // first chunk
      put_int32(p, 0);
      put_int64(p, input.ConsumeIntegralInRange<int64_t>(0, 3));
      put_int64(p, input.ConsumeBool() ? input.ConsumeIntegralInRange<int64_t>(-1, 40) : input.ConsumeIntegral<int64_t>());
      put_int32(p, input.ConsumeBool() ? input.ConsumeIntegralInRange<int32_t>(-1, 16) : input.ConsumeIntegral<int32_t>());
      break;
    default:  // continuation
      put_int32(p, input.ConsumeIntegralInRange<int32_t>(0, 6));
      put_int64(p, input.ConsumeIntegralInRange<int64_t>(0, 3));
      break;
  }
  Bytes body = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(0, 20));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FakeDaemon& fake = daemon();
  FuzzedDataProvider input(data, size);
  static const int limits[] = {0, 1, 2, 10};
  // A limit of 0 leaves the model unbounded.
  int limit = limits[input.ConsumeIntegralInRange<int>(0, 3)];
  std::deque<Bytes> delivered;
  auto subscriber = std::make_shared<kelvra::Subscriber>(
      fake.client, "fuzz", "", kelvra::create_data_callback([&](std::shared_ptr<kelvra::Message> m) {
        delivered.push_back(bytes_of(*m));
      }),
      limit);
  // Lets the subscriber's lookup and subscription be answered before any data arrives.
  fake.exchange();
  FUZZ_CHECK(subscriber->get_channel_id() == kChannel);

  Model model(limit);
  while (input.remaining_bytes() > 0) {
    Bytes packet = packet_of(input);
    // Half the packets go through framing and channel dispatch. The other half reach data_callback
    // as a view that starts past four filler bytes.
    if (input.ConsumeBool()) {
      Bytes body;
      put_int32(body, kChannel);
      body.insert(body.end(), packet.begin(), packet.end());
      fake.send(frame(body));
      fake.client->handle_input();
    } else {
      Bytes framed(4, 0xEE);
      framed.insert(framed.end(), packet.begin(), packet.end());
      subscriber->data_callback(kelvra::message_tail(message_of(framed), 4));
    }
    Bytes expected;
    // Delivery is synchronous, so each packet must produce either exactly the model's message or
    // nothing.
    if (model.accept(packet, expected)) {
      FUZZ_CHECK(delivered.size() == 1);
      FUZZ_CHECK(delivered.front() == expected);
      delivered.pop_front();
    }
    FUZZ_CHECK(delivered.empty());
    FUZZ_CHECK(subscriber->get_pending_count() == model.pending());
    // The subscriber may exceed its limit by one entry, as the model does.
    if (limit > 0) FUZZ_CHECK(subscriber->get_pending_count() <= static_cast<size_t>(limit) + 1);
  }
  // Destroying the subscriber sends its unsubscribe, which the exchange answers so no reply stays
  // pending on the shared client.
  subscriber.reset();
  fake.exchange();  // the unsubscribe is answered, so nothing stays pending
  return 0;
}
