// The C++ end of the cross-language tests in tests/python/test_pubsub.py,
// which runs this binary with --gtest_filter=CrossLanguagePeer.* and
//   KELVRA_PEER_ADDRESS  daemon address
//   KELVRA_PEER_CHANNEL  channel name
//   KELVRA_PEER_SIZES    comma-separated message sizes
// Without those variables the tests skip: they need a Python counterpart.
//
// Message k of size n: n < 8: the pattern bytes themselves; otherwise an
// array as writeArray writes it (uint64 n - 8, then n - 8 pattern bytes).
// Pattern byte i with seed k: (uint32(i) * 2654435761 + k) >> 24.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelvra/client.h"
#include "kelvra/publisher.h"
#include "kelvra/subscriber.h"
#include "kelvra/watcher.h"

using kelvra::Message;

namespace {

struct Peer {
  std::string address, channel;
  std::vector<size_t> sizes;
};

// Returns false unless all three variables are set. Sizes are parsed with stoull, so an empty or
// non-numeric item such as in "1,,2" throws.
bool peer_from_environment(Peer& peer) {
  const char* address = getenv("KELVRA_PEER_ADDRESS");
  const char* channel = getenv("KELVRA_PEER_CHANNEL");
  const char* sizes = getenv("KELVRA_PEER_SIZES");
  if (!address || !channel || !sizes) return false;
  peer.address = address;
  peer.channel = channel;
  std::stringstream list(sizes);
  std::string item;
  while (std::getline(list, item, ',')) peer.sizes.push_back(std::stoull(item));
  return true;
}

// Builds message k as the file header describes. For example, with n = 10 and seed 0, the first 8
// bytes hold 2 in host byte order. Pattern byte 0 is (0 + 0) >> 24 = 0, and pattern byte 1 is
// 2654435761 >> 24 = 158. For n below 8 there is no header and the pattern starts at offset 0.
std::vector<unsigned char> peer_message(size_t n, uint32_t seed) {
  std::vector<unsigned char> out(n);
  size_t offset = 0;
  if (n >= 8) {
    uint64_t length = n - 8;
    memcpy(out.data(), &length, 8);
    offset = 8;
  }
  for (size_t i = offset; i < n; ++i)
    out[i] = static_cast<unsigned char>((static_cast<uint32_t>(i - offset) * 2654435761u + seed) >> 24);
  return out;
}

template <typename Done>
bool run_until(kelvra::IOLoop& loop, Done done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.wait(5);
  }
  return true;
}

}  // namespace

TEST(CrossLanguagePeer, PublishToPython) {
  Peer peer;
  if (!peer_from_environment(peer)) GTEST_SKIP() << "run by tests/python/test_pubsub.py";
  auto loop = std::make_shared<kelvra::IOLoop>();
  auto client = kelvra::connect(peer.address, "cpp-publisher", loop);
  kelvra::Publisher publisher(client, peer.channel, "", 4, 131072);
  kelvra::SubscriptionWatcher watcher(client, peer.channel);
  // Publishing starts only when the channel is known and the Python subscriber is counted, so the
  // first message is not sent to nobody.
  ASSERT_TRUE(run_until(*loop, [&] { return publisher.get_channel_id() > 0 && watcher.get_subscribers() > 0; }, 30));
  for (size_t k = 0; k < peer.sizes.size(); ++k) {
    auto bytes = peer_message(peer.sizes[k], static_cast<uint32_t>(k));
    // A refused send is retried each loop turn until the publisher accepts it or 30 s pass.
    ASSERT_TRUE(run_until(*loop, [&] {
      kelvra::MessageWriter writer(bytes.size());
      writer.write_buffer(bytes.data(), bytes.size());
      return publisher.send_message(writer);
    }, 30));
  }
  // Waits until nothing is in flight, so the process does not exit while messages are still
  // unsent.
  ASSERT_TRUE(run_until(*loop, [&] { return publisher.get_in_flight() == 0; }, 60));
}

TEST(CrossLanguagePeer, ReceiveFromPython) {
  Peer peer;
  if (!peer_from_environment(peer)) GTEST_SKIP() << "run by tests/python/test_pubsub.py";
  auto loop = std::make_shared<kelvra::IOLoop>();
  auto client = kelvra::connect(peer.address, "cpp-subscriber", loop);
  std::vector<std::vector<unsigned char>> received;
  auto subscriber = std::make_shared<kelvra::Subscriber>(
      client, peer.channel, "", kelvra::create_data_callback([&](std::shared_ptr<Message> message) {
        std::vector<unsigned char> bytes(message->get_length());
        if (!bytes.empty()) message->copy_data(0, bytes.data(), bytes.size());
        received.push_back(std::move(bytes));
      }),
      10);
  // Waits for at least as many messages as sizes, then requires exactly that count. Message k must
  // match the pattern built with seed k.
  ASSERT_TRUE(run_until(*loop, [&] { return received.size() >= peer.sizes.size(); }, 120));
  ASSERT_EQ(received.size(), peer.sizes.size());
  for (size_t k = 0; k < peer.sizes.size(); ++k) {
    EXPECT_EQ(received[k].size(), peer.sizes[k]);
    EXPECT_TRUE(received[k] == peer_message(peer.sizes[k], static_cast<uint32_t>(k))) << "message " << k;
  }
}
