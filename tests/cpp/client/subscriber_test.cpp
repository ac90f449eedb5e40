// Chunk reassembly, including packets that no publisher of ours would send:
// data packets come from other processes and must never crash the
// subscriber, allocate what they merely declare, or deliver a message whose
// length differs from the one declared.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "kelvra/subscriber.h"

using kelvra::Dictionary;
using kelvra::Message;
using kelvra::Subscriber;
using kelvra_test::Bytes;
using kelvra_test::FakeDaemon;
using kelvra_test::PayloadBuilder;
using kelvra_test::pump;

namespace {

// A whole message carries index -1 and then its body; the subscriber delivers only the body, so
// the index never reaches the callback.
Bytes whole(const Bytes& body) { return PayloadBuilder().i32(-1).raw(body).bytes(); }
// A first chunk is index 0, the message identifier, the declared total length and the chunk size,
// and then its own body; these fields fix how many slots the message has.
Bytes first(long id, long total, int chunk_size, const Bytes& body) {
  return PayloadBuilder().i32(0).i64(id).i64(total).i32(chunk_size).raw(body).bytes();
}
// A continuation carries only its index and identifier before the body; its size is checked
// against the slot layout that the first chunk declared.
Bytes chunk(int index, long id, const Bytes& body) { return PayloadBuilder().i32(index).i64(id).raw(body).bytes(); }
Bytes filled(size_t n, unsigned char value) { return Bytes(n, value); }

// Each test starts with a subscriber whose channel is already known and whose subscription request
// has already been read, so every packet fed afterwards is handled as data on channel 3.
class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = daemon.connect_client();
    subscriber = std::make_shared<Subscriber>(
        client, "frames", "", kelvra::create_data_callback([this](std::shared_ptr<Message> m) {
          delivered.push_back(kelvra_test::bytes_of(*m));
        }),
        10);
    // The lookup reply must echo the key from the subscriber's first command, or the client cannot
    // match it to this subscriber.
    int key = daemon.read_command()->get<int>("key", -1);
    daemon.reply_lookup(key, 3);
    pump(*client);
    ASSERT_EQ(subscriber->get_channel_id(), 3);
    // Once the channel is known, the subscriber sends a command with code 1 before any data is
    // fed, so SetUp reads it here.
    ASSERT_EQ(daemon.read_command()->get<int>("code", -1), 1);
  }

  // Pumping right after the send has the client process the packet before the test asserts,
  // because the Unix socket has the bytes available at once.
  void feed(const Bytes& payload) {
    daemon.send_packet(3, payload);
    pump(*client);
  }

  FakeDaemon daemon;
  std::shared_ptr<kelvra::Client> client;
  std::shared_ptr<Subscriber> subscriber;
  std::vector<Bytes> delivered;
};

}  // namespace

TEST_F(SubscriberTest, WholeMessageArrivesWithoutItsIndex) {
  feed(whole({7, 8, 9}));
  feed(whole({}));
  EXPECT_EQ(delivered, (std::vector<Bytes>{{7, 8, 9}, {}}));
}

// 10 bytes in 4-byte chunks gives slots of 4, 4 and 2, so nothing is delivered until index 2
// arrives.
TEST_F(SubscriberTest, ChunksInOrderAreConcatenated) {
  feed(first(42, 10, 4, {1, 2, 3, 4}));
  feed(chunk(1, 42, {5, 6, 7, 8}));
  EXPECT_TRUE(delivered.empty());
  feed(chunk(2, 42, {9, 10}));
  EXPECT_EQ(delivered, (std::vector<Bytes>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));
  EXPECT_EQ(subscriber->get_pending_count(), 0u);
}

// A total of 3 with a chunk size of 8 gives a single slot, so the first chunk alone completes the
// message.
TEST_F(SubscriberTest, OneSlotFirstChunkIsDeliveredAtOnce) {
  feed(first(5, 3, 8, {1, 2, 3}));
  EXPECT_EQ(delivered, (std::vector<Bytes>{{1, 2, 3}}));
}

// Index 2 arriving before index 1 removes message 42 at once; the later chunks 1 and 3 then find
// no pending entry and are dropped.
TEST_F(SubscriberTest, GapDiscardsThePartialMessageAndItsLaterChunks) {
  feed(first(42, 16, 4, filled(4, 1)));
  feed(chunk(2, 42, filled(4, 3)));
  EXPECT_EQ(subscriber->get_pending_count(), 0u);
  feed(chunk(1, 42, filled(4, 2)));
  feed(chunk(3, 42, filled(4, 4)));
  EXPECT_TRUE(delivered.empty());
}

// Message 2 (5 bytes: slots 3 and 2) completes before message 1 (6 bytes: slots 3 and 3), so
// delivery follows completion order, not arrival order.
TEST_F(SubscriberTest, InterleavedPublishersAreSeparatedByIdentifier) {
  feed(first(1, 6, 3, {1, 1, 1}));
  feed(first(2, 5, 3, {2, 2, 2}));
  feed(chunk(1, 2, {2, 2}));
  feed(chunk(1, 1, {1, 1, 1}));
  EXPECT_EQ(delivered, (std::vector<Bytes>{{2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1}}));
}

TEST_F(SubscriberTest, RepeatedChunkReplacesTheStoredOne) {
  feed(first(9, 6, 3, {1, 1, 1}));
  feed(first(9, 6, 3, {4, 4, 4}));  // repeated first chunk: its header is skipped too
  feed(chunk(1, 9, {2, 2, 2}));
  EXPECT_EQ(delivered, (std::vector<Bytes>{{4, 4, 4, 2, 2, 2}}));
}

// With a limit of 10, the count can reach 11 before it evicts. Id 200 then pushes out id 100, the
// smallest identifier, so only 101 can still complete.
TEST_F(SubscriberTest, PendingLimitEvictsTheSmallestIdentifier) {
  for (long id = 100; id <= 110; ++id) feed(first(id, 8, 4, filled(4, 0)));
  EXPECT_EQ(subscriber->get_pending_count(), 11u);  // limit + 1
  feed(first(200, 8, 4, filled(4, 0)));
  EXPECT_EQ(subscriber->get_pending_count(), 11u);
  feed(chunk(1, 100, filled(4, 1)));  // evicted: dropped
  feed(chunk(1, 101, filled(4, 1)));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (Bytes{0, 0, 0, 0, 1, 1, 1, 1}));
}

// With a byte limit of 10, messages 1 and 2 hold 8 bytes. Message 3 raises this to 12, so id 1 is
// evicted and 8 bytes remain. As message 3 grows, id 2 is evicted, but message 3 itself never is,
// so it completes at 20 bytes.
TEST_F(SubscriberTest, PendingByteLimitEvictsOthersButCompletesTheGrowingMessage) {
  subscriber->set_pending_byte_limit(10);
  feed(first(1, 8, 4, filled(4, 1)));
  feed(first(2, 8, 4, filled(4, 2)));
  EXPECT_EQ(subscriber->get_pending_bytes(), 8u);
  feed(first(3, 20, 4, filled(4, 3)));  // 12 bytes held: message 1 goes
  EXPECT_EQ(subscriber->get_pending_count(), 2u);
  EXPECT_EQ(subscriber->get_pending_bytes(), 8u);
  for (int index = 1; index < 5; ++index) feed(chunk(index, 3, filled(4, 3)));  // 2 goes, 3 completes
  feed(chunk(1, 2, filled(4, 2)));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], filled(20, 3));
  EXPECT_EQ(subscriber->get_pending_count(), 0u);
  EXPECT_EQ(subscriber->get_pending_bytes(), 0u);
}

// Each sequence must deliver nothing and throw nothing; a valid message
// afterwards still arrives, so the subscriber stays usable.
TEST_F(SubscriberTest, MalformedPacketsAreDropped) {
  // Cases with several packets check that a rejected packet leaves nothing pending that a later
  // chunk could finish.
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
  } cases[] = {
      {"shorter than an index", {{1, 2}}},
      {"chunk without its identifier", {PayloadBuilder().i32(1).i32(0).bytes()}},
      {"first chunk without length fields", {PayloadBuilder().i32(0).i64(7).i32(4).bytes()}},
      {"zero total length", {first(7, 0, 4, {})}},
      {"negative total length", {first(7, -8, 4, filled(4, 0))}},
      {"total length above int32", {first(7, 1L << 31, 4, filled(4, 0))}},
      {"zero chunk size", {first(7, 8, 0, filled(4, 0))}},
      {"negative chunk size", {first(7, 8, -4, filled(4, 0))}},
      {"first chunk longer than its slot", {first(7, 8, 4, filled(6, 0)), chunk(1, 7, filled(2, 0))}},
      {"first chunk shorter than its slot", {first(7, 8, 4, filled(2, 0)), chunk(1, 7, filled(4, 0))}},
      {"middle chunk short", {first(7, 12, 4, filled(4, 0)), chunk(1, 7, filled(2, 0)), chunk(2, 7, filled(4, 0))}},
      {"last chunk too long", {first(7, 6, 4, filled(4, 0)), chunk(1, 7, filled(4, 0))}},
      {"index past the slots", {first(7, 8, 4, filled(4, 0)), chunk(5, 7, filled(4, 0)), chunk(1, 7, filled(4, 0))}},
      {"continuation too short for its identifier", {first(7, 8, 4, filled(4, 0)), PayloadBuilder().i32(1).i32(0).bytes()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delivered.clear();
    for (const auto& packet : c.packets) EXPECT_NO_THROW(feed(packet));
    EXPECT_TRUE(delivered.empty());
    // A valid whole message after each case shows that the bad input left the subscriber able to
    // deliver.
    feed(whole({1}));
    EXPECT_EQ(delivered.back(), Bytes{1});
  }
}

TEST_F(SubscriberTest, DeclaredSizeDoesNotAllocateUpFront) {
  // 2^31-1 one-byte slots would be 32 GiB of slot pointers if made at once.
  EXPECT_NO_THROW(feed(first(7, INT_MAX, 1, {1})));
  EXPECT_EQ(subscriber->get_pending_count(), 1u);
  feed(chunk(1, 7, {2}));
  // After two of the 2^31-1 slots the message stays pending and is not delivered.
  EXPECT_EQ(subscriber->get_pending_count(), 1u);
  EXPECT_TRUE(delivered.empty());
}

TEST(ChunkList, SlotsFollowTheDeclaredLength) {
  // 10 bytes in 4-byte chunks gives 3 slots, the last holding 2 bytes.
  Subscriber::ChunkList list(10, 4);
  EXPECT_EQ(list.get_slot_count(), 3);
  // Slot 1 is refused while slot 0 is empty, so chunks must fill the slots in order.
  EXPECT_FALSE(list.set_chunk(1, kelvra_test::message_of(Bytes(4))));  // no predecessor
  EXPECT_TRUE(list.set_chunk(0, kelvra_test::message_of(Bytes(4))));
  EXPECT_TRUE(list.set_chunk(1, kelvra_test::message_of(Bytes(4))));
  EXPECT_FALSE(list.is_complete());
  EXPECT_FALSE(list.set_chunk(2, kelvra_test::message_of(Bytes(4))));  // last slot holds 2
  EXPECT_FALSE(list.set_chunk(3, kelvra_test::message_of(Bytes(2))));
  EXPECT_TRUE(list.set_chunk(2, kelvra_test::message_of(Bytes(2))));
  EXPECT_TRUE(list.is_complete());
  // A zero total length or a zero chunk size throws invalid_argument when the list is built.
  EXPECT_THROW(Subscriber::ChunkList(0, 4), std::invalid_argument);
  EXPECT_THROW(Subscriber::ChunkList(4, 0), std::invalid_argument);
}

namespace {

// Records the hooks in order; optionally receives messages through on_message.
class RecordingSubscriber : public Subscriber {
 public:
  // The log is held by reference, so the vector must outlive the subscriber.
  RecordingSubscriber(std::shared_ptr<kelvra::Client> client, kelvra::DataCallback handle, std::vector<std::string>& log)
      : Subscriber(std::move(client), "frames", "", std::move(handle), 10), log(log) {}
  void on_message(std::shared_ptr<Message> m) override { log.push_back("message:" + std::to_string(m->get_length())); }
  void on_error(const std::exception& e) override { log.push_back(std::string("error:") + e.what()); }
  void on_ready() override { log.push_back("ready"); }
  std::vector<std::string>& log;
};

}  // namespace

TEST(SubscriberHooks, LookupErrorReportsThenReadiesAndStaysInert) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  std::vector<std::string> log;
  RecordingSubscriber subscriber(client, nullptr, log);
  daemon.reply_error(daemon.read_command()->get<int>("key", -1), "Channel type does not match");
  pump(*client);
  // On a lookup error, on_error receives a generic message and on_ready still fires, while
  // get_error keeps the daemon's own text.
  EXPECT_EQ(log, (std::vector<std::string>{"error:Unable to find channel", "ready"}));
  EXPECT_EQ(subscriber.get_error(), "Channel type does not match");
  // The failed subscriber refuses to subscribe and writes no command to the daemon.
  EXPECT_FALSE(subscriber.subscribe());
  EXPECT_TRUE(daemon.drain_commands().empty());
}

TEST(SubscriberHooks, OnMessageServesOnlyWhenNoHandleIsGiven) {
  // Each pass uses a fresh daemon and client, so the two handle setups cannot affect each other.
  for (bool with_handle : {false, true}) {
    FakeDaemon daemon;
    auto client = daemon.connect_client();
    std::vector<std::string> log;
    int handled = 0;
    kelvra::DataCallback handle;
    if (with_handle) handle = kelvra::create_data_callback([&](std::shared_ptr<Message>) { ++handled; });
    RecordingSubscriber subscriber(client, handle, log);
    daemon.reply_lookup(daemon.read_command()->get<int>("key", -1), 3);
    pump(*client);
    daemon.send_packet(3, whole({1, 2}));
    pump(*client);
    // With a handle given, only the handle receives data; without one, on_message receives it
    // after ready.
    if (with_handle)
      EXPECT_EQ(log, (std::vector<std::string>{"ready"}));
    else
      EXPECT_EQ(log, (std::vector<std::string>{"ready", "message:2"}));
    EXPECT_EQ(handled, with_handle ? 1 : 0);
  }
}

TEST(SubscriberHooks, DestroyedSubscriberIgnoresLateReplyAndUnsubscribes) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  std::vector<std::string> log;
  auto late = std::make_unique<RecordingSubscriber>(client, nullptr, log);
  int late_key = daemon.read_command()->get<int>("key", -1);
  // The subscriber is destroyed while its lookup is pending, so the reply pumped next must reach
  // no hook.
  late.reset();  // reply still pending
  daemon.reply_lookup(late_key, 3);
  pump(*client);
  EXPECT_TRUE(log.empty());

  auto live = std::make_unique<RecordingSubscriber>(client, nullptr, log);
  daemon.reply_lookup(daemon.read_command()->get<int>("key", -1), 4);
  pump(*client);
  EXPECT_EQ(daemon.read_command()->get<int>("code", -1), 1);
  // Destroying a subscribed subscriber sends code 2 for its channel, here 4.
  live.reset();
  auto unsubscribe = daemon.read_command();
  EXPECT_EQ(unsubscribe->get<int>("code", -1), 2);
  EXPECT_EQ(unsubscribe->get<int>("channel", -1), 4);
}
