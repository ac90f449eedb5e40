// Publish and subscribe through the real kelvra-router, started as a child
// process on a Unix socket in a temp dir. The binary is $KELVRA_ROUTER, else
// the kelvra-router of the build tree this test binary belongs to.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvra/client.h"
#include "kelvra/publisher.h"
#include "kelvra/subscriber.h"
#include "kelvra/watcher.h"

// Passed to posix_spawn so the router inherits this process's environment.
extern char** environ;

using kelvra::Client;
using kelvra::IOLoop;
using kelvra::Message;
using kelvra::Publisher;
using kelvra::Subscriber;

namespace {

// Used as the publisher's last constructor argument and as the size that the size test straddles.
constexpr uint64_t CHUNK = 131072;

// $KELVRA_ROUTER wins. Otherwise the path comes from /proc/self/exe, which readlink does not
// NUL-terminate, hence the length n. For /b/build/tests/cpp/test the file name is stripped, and
// two levels up gives /b/build/kelvra-router.
std::string router_binary() {
  if (const char* path = getenv("KELVRA_ROUTER")) return path;
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir = n > 0 ? std::string(self, n) : std::string();
  dir = dir.substr(0, dir.rfind('/'));  // build/tests/cpp
  return dir + "/../../kelvra-router";
}

class RouterProcess {
 public:
  RouterProcess() {
    // mkdtemp fills in the XXXXXX in place and creates the directory. The router gets the socket
    // path as its only argument, and pid stays -1 if the spawn fails.
    char pattern[] = "/tmp/kelvra-e2e-XXXXXX";
    dir = mkdtemp(pattern);
    address = dir + "/router.sock";
    std::string binary = router_binary();
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(address.c_str()), nullptr};
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~RouterProcess() {
    if (pid > 0) {
      // SIGTERM and then waitpid reaps the child. The socket file is unlinked before rmdir, since
      // rmdir needs an empty directory.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    unlink(address.c_str());
    rmdir(dir.c_str());
  }
  // Retries until the daemon listens (at most 5 s).
  std::shared_ptr<Client> connect(const std::shared_ptr<IOLoop>& loop, const std::string& name = "") {
    // 500 attempts 10 ms apart give about 5 s. A runtime_error from connect means the router is
    // not listening yet.
    for (int attempt = 0; attempt < 500; ++attempt) {
      try {
        return kelvra::connect(address, name, loop);
      } catch (const std::runtime_error&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ADD_FAILURE() << "kelvra-router at " << router_binary() << " never listened on " << address;
    return nullptr;
  }

  std::string dir, address;
  pid_t pid = -1;
};

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> out(n);
  // Each byte comes from xorshift32 steps. The +1 makes seed 0 start at 1 rather than 0, where the
  // shifts would yield only zero bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<unsigned char>(x);
  }
  return out;
}

std::vector<unsigned char> bytes_of(const Message& message) {
  std::vector<unsigned char> out(message.get_length());
  // copy_data is skipped for an empty message, whose data pointer may be null.
  if (!out.empty()) message.copy_data(0, out.data(), out.size());
  return out;
}

bool send_bytes(Publisher& publisher, const std::vector<unsigned char>& bytes) {
  kelvra::MessageWriter writer(bytes.size());
  writer.write_buffer(bytes.data(), bytes.size());
  return publisher.send_message(writer);
}

// Waits on loop until done() holds or the deadline passes; done() is
// evaluated once per turn, so it may act (send) as well as test.
template <typename Done>
bool run_until(IOLoop& loop, Done done, int seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.wait(5);
  }
  return true;
}

class EndToEnd : public ::testing::Test {
 protected:
  // Both clients share one loop, so a single wait serves publisher and subscriber. A failed ASSERT
  // here stops the test before its body runs.
  void SetUp() override {
    loop = std::make_shared<IOLoop>();
    subscriber_client = router.connect(loop, "subscriber");
    publisher_client = router.connect(loop, "publisher");
    ASSERT_TRUE(subscriber_client && publisher_client);
  }
  // into is captured by reference and must outlive the returned subscriber. The watcher lives only
  // for this call: it is needed just until the daemon reports the subscription.
  std::shared_ptr<Subscriber> subscribe(const std::string& channel, std::vector<std::vector<unsigned char>>& into) {
    auto subscriber = std::make_shared<Subscriber>(
        subscriber_client, channel, "bytes",
        kelvra::create_data_callback([&into](std::shared_ptr<Message> m) { into.push_back(bytes_of(*m)); }), 10);
    EXPECT_TRUE(run_until(*loop, [&] { return subscriber->get_channel_id() > 0; }));
    // Publishing starts only once the daemon has counted the subscription.
    kelvra::SubscriptionWatcher watcher(subscriber_client, channel);
    EXPECT_TRUE(run_until(*loop, [&] { return watcher.get_subscribers() > 0; }));
    return subscriber;
  }

  RouterProcess router;
  std::shared_ptr<IOLoop> loop;
  std::shared_ptr<Client> subscriber_client, publisher_client;
};

}  // namespace

TEST_F(EndToEnd, SizesAroundTheChunkBoundaryArriveByteIdentical) {
  std::vector<std::vector<unsigned char>> received;
  auto subscriber = subscribe("sizes", received);
  Publisher publisher(publisher_client, "sizes", "bytes", 4, CHUNK);
  ASSERT_TRUE(run_until(*loop, [&] { return publisher.get_channel_id() > 0; }));

  // The sizes are 1, exactly CHUNK, CHUNK + 1, 5 MiB and 64 MiB. Each is sent and awaited before
  // the next, and then freed to keep memory low.
  std::vector<size_t> sizes = {1, CHUNK, CHUNK + 1, 5u << 20, 64u << 20};
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto original = pattern(sizes[i], static_cast<unsigned>(i));
    ASSERT_TRUE(run_until(*loop, [&] { return send_bytes(publisher, original); })) << sizes[i];
    ASSERT_TRUE(run_until(*loop, [&] { return received.size() == i + 1; }, 60)) << sizes[i];
    EXPECT_EQ(received[i].size(), sizes[i]);
    EXPECT_TRUE(received[i] == original) << "bytes differ for size " << sizes[i];
    received[i].clear();
    received[i].shrink_to_fit();
  }
}

TEST_F(EndToEnd, InterleavedPublishersAreReassembledSeparately) {
  std::vector<std::vector<unsigned char>> received;
  auto subscriber = subscribe("mixed", received);
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::shared_ptr<Publisher>> publishers;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(router.connect(loop));
    publishers.push_back(std::make_shared<Publisher>(clients.back(), "mixed", "bytes", -1, CHUNK));
  }
  ASSERT_TRUE(run_until(*loop, [&] {
    for (auto& p : publishers)
      if (p->get_channel_id() <= 0) return false;
    return true;
  }));
  // Every publisher queues its messages before the loop writes any of them, so
  // the daemon receives the three connections' chunks side by side.
  std::vector<std::vector<unsigned char>> sent;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3; ++i) {
      // Sizes are 1 MiB + 1000 * i + round with seeds 10 * round + i, so all six messages differ.
      // Each is matched by content, since arrival order across publishers is not fixed.
      sent.push_back(pattern((1u << 20) + 1000 * i + round, 10 * round + i));
      ASSERT_TRUE(send_bytes(*publishers[i], sent.back()));
    }
  ASSERT_TRUE(run_until(*loop, [&] { return received.size() == sent.size(); }, 30));
  for (const auto& message : sent) {
    bool found = false;
    for (const auto& r : received) found = found || r == message;
    EXPECT_TRUE(found) << "message of " << message.size() << " bytes not received intact";
  }
}

TEST_F(EndToEnd, WatcherCountsSubscribersComingGoingAndDisconnecting) {
  std::vector<int> counts;
  auto watcher_client = router.connect(loop);
  // Expected counts are 0 from the summary, 1 and 2 as two subscribers join, 1 after the
  // unsubscribe, and 0 after the second client disconnects.
  kelvra::SubscriptionWatcher watcher(watcher_client, "watched", [&](int n) { counts.push_back(n); });
  ASSERT_TRUE(run_until(*loop, [&] { return !counts.empty(); }));  // summary
  EXPECT_EQ(counts, (std::vector<int>{0}));

  std::vector<std::vector<unsigned char>> ignored;
  auto first = subscribe("watched", ignored);
  ASSERT_TRUE(run_until(*loop, [&] { return watcher.get_subscribers() == 1; }));
  auto other_client = router.connect(loop);
  auto second = std::make_shared<Subscriber>(other_client, "watched", "", kelvra::create_data_callback([](std::shared_ptr<Message>) {}), 10);
  ASSERT_TRUE(run_until(*loop, [&] { return watcher.get_subscribers() == 2; }));
  first->unsubscribe();
  ASSERT_TRUE(run_until(*loop, [&] { return watcher.get_subscribers() == 1; }));
  other_client->disconnect();
  ASSERT_TRUE(run_until(*loop, [&] { return watcher.get_subscribers() == 0; }));
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 1, 0}));
}

TEST_F(EndToEnd, StalledSubscriberDoesNotStallThePublisher) {
  // The subscriber's connection is left unread: the daemon's queue for it
  // fills and drops, while the publisher's in-flight limit keeps being released.
  auto stalled_loop = std::make_shared<IOLoop>();
  // The stalled client sits on its own loop, which is waited on only here and in the 50 ms wait
  // below. Waits on the publisher's loop never read its socket.
  auto stalled_client = router.connect(stalled_loop);
  std::vector<std::vector<unsigned char>> received;
  auto stalled = std::make_shared<Subscriber>(
      stalled_client, "flood", "",
      kelvra::create_data_callback([&](std::shared_ptr<Message> m) { received.push_back(bytes_of(*m)); }), 10);
  ASSERT_TRUE(run_until(*stalled_loop, [&] { return stalled->get_channel_id() > 0; }));
  stalled_loop->wait(50);

  Publisher publisher(publisher_client, "flood", "", 8, CHUNK);
  ASSERT_TRUE(run_until(*loop, [&] { return publisher.get_channel_id() > 0; }));
  const int total = 20000;
  int sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sent < total && std::chrono::steady_clock::now() < deadline) {
    // Each message is a 4-byte index followed by 200 pattern bytes, giving the 204 bytes checked
    // below.
    kelvra::MessageWriter writer;
    writer.write_integer(sent);
    writer.write_buffer(pattern(200, sent).data(), 200);
    // A refused send means the in-flight limit of 8 is reached. A 1 ms wait lets the loop release
    // it before retrying.
    if (publisher.send_message(writer))
      ++sent;
    else
      loop->wait(1);
  }
  ASSERT_EQ(sent, total);
  run_until(*loop, [&] { return publisher.get_in_flight() == 0; });

  // Now read: some messages were dropped by the daemon, none arrives damaged.
  auto quiet = [&] {
    size_t before = received.size();
    stalled_loop->wait(200);
    return received.size() == before;
  };
  run_until(*stalled_loop, quiet, 30);
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), static_cast<size_t>(total));
  int previous = -1;
  for (const auto& message : received) {
    ASSERT_EQ(message.size(), 204u);
    int index;
    memcpy(&index, message.data(), 4);
    // Indexes must rise strictly: messages may be dropped, but none is repeated or reordered.
    EXPECT_GT(index, previous);
    previous = index;
    auto expected = pattern(200, index);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), message.begin() + 4));
  }
}
