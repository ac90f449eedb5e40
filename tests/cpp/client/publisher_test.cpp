// Publisher framing, in-flight accounting and lifetime, read back from a
// scripted daemon byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "kelvra/publisher.h"

using kelvra::Message;
using kelvra::MessageReader;
using kelvra::Publisher;
using kelvra_test::Bytes;
using kelvra_test::FakeDaemon;
using kelvra_test::Packet;
using kelvra_test::pump;

namespace {

Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 7 + 1);
  return out;
}

struct Chunk {
  int index = 0;
  long id = 0, total = 0;
  int chunk_size = 0;
  Bytes body;
};

Chunk parse(const Packet& packet) {
  MessageReader reader(kelvra_test::message_of(packet.payload));
  Chunk c;
  c.index = reader.read_integer();
  if (c.index >= 0) c.id = reader.read_long();
  if (c.index == 0) {
    c.total = reader.read_long();
    c.chunk_size = reader.read_integer();
  }
  c.body.assign(packet.payload.begin() + reader.get_position(), packet.payload.end());
  return c;
}

class PublisherTest : public ::testing::Test {
 protected:
  void make(int limit, uint64_t chunk_size) {
    client = daemon.connect_client();
    publisher = std::make_shared<Publisher>(client, "frames", "image", limit, chunk_size);
    auto lookup = daemon.read_command();
    ASSERT_EQ(lookup->get<std::string>("type", ""), "image");
    EXPECT_FALSE(publisher->send_message(*message_writer({1})));  // before the reply
    daemon.reply_lookup(lookup->get<int>("key", -1), 6);
    pump(*client);
    ASSERT_EQ(publisher->get_channel_id(), 6);
  }
  std::unique_ptr<kelvra::MessageWriter> message_writer(const Bytes& bytes) {
    auto writer = std::make_unique<kelvra::MessageWriter>();
    writer->write_buffer(bytes.data(), bytes.size());
    return writer;
  }
  bool send(const Bytes& bytes) { return publisher->send_message(*message_writer(bytes)); }

  FakeDaemon daemon;
  std::shared_ptr<kelvra::Client> client;
  std::shared_ptr<Publisher> publisher;
};

}  // namespace

TEST(PublisherConstruction, ChunkSizeMustKeepPacketsWithinAFrame) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  EXPECT_THROW(Publisher(client, "a", "", -1, 0), std::invalid_argument);
  EXPECT_THROW(Publisher(client, "a", "", -1, kelvra::MAX_CHUNK_SIZE + 1), std::invalid_argument);
  EXPECT_NO_THROW(Publisher(client, "a", "", -1, kelvra::MAX_CHUNK_SIZE));
  EXPECT_EQ(kelvra::MAX_CHUNK_SIZE, 1048548u);
}

TEST_F(PublisherTest, MessagesAreCutAtTheChunkSize) {
  make(-1, 8);
  struct Case {
    size_t length;
    std::vector<size_t> bodies;  // one entry for a whole message (index -1)
  } cases[] = {{0, {0}}, {1, {1}}, {8, {8}}, {9, {8, 1}}, {17, {8, 8, 1}}};
  long previous_id = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes original = pattern(c.length);
    ASSERT_TRUE(send(original));
    Bytes joined;
    std::vector<Chunk> chunks;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      Packet packet = daemon.read_packet();
      EXPECT_EQ(packet.channel, 6);
      chunks.push_back(parse(packet));
      EXPECT_EQ(chunks.back().body.size(), c.bodies[i]);
      joined.insert(joined.end(), chunks.back().body.begin(), chunks.back().body.end());
    }
    EXPECT_EQ(joined, original);
    if (c.bodies.size() == 1) {
      EXPECT_EQ(chunks[0].index, -1);
      continue;
    }
    EXPECT_EQ(chunks[0].total, static_cast<long>(c.length));
    EXPECT_EQ(chunks[0].chunk_size, 8);
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index, static_cast<int>(i));
      EXPECT_EQ(chunks[i].id, chunks[0].id);
    }
    EXPECT_GE(chunks[0].id, 0);
    EXPECT_NE(chunks[0].id, previous_id);
    previous_id = chunks[0].id;
  }
  EXPECT_FALSE(daemon.readable(20));
  EXPECT_EQ(publisher->get_in_flight(), 0);
}

TEST_F(PublisherTest, RawBlockIsTakenOver) {
  make(-1, 131072);
  auto* block = static_cast<unsigned char*>(malloc(3));
  memcpy(block, "abc", 3);
  ASSERT_TRUE(publisher->send_message(block, 3));
  Chunk c = parse(daemon.read_packet());
  EXPECT_EQ(c.index, -1);
  EXPECT_EQ(c.body, (Bytes{'a', 'b', 'c'}));
}

TEST_F(PublisherTest, InFlightLimitHoldsUntilTheLastPacketIsWritten) {
  make(2, 4);
  // A large frame in progress fills the socket, so what follows stays queued.
  client->send(9, kelvra_test::message_of(Bytes(4 << 20)), nullptr, 0);
  EXPECT_TRUE(send(pattern(10)));  // three chunks, one message in flight
  EXPECT_TRUE(send(pattern(3)));
  EXPECT_EQ(publisher->get_in_flight(), 2);
  auto refused = message_writer(pattern(3));
  EXPECT_FALSE(publisher->send_message(*refused));
  EXPECT_EQ(client->get_queue_size(), 4);  // nothing of the refused message
  // The refused writer keeps its bytes: a retry must not send an empty message.
  EXPECT_EQ(refused->get_length(), 3u);

  std::thread reader([this] {
    for (int i = 0; i < 5; ++i) daemon.read_packet();
  });
  while (!client->handle_output()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reader.join();
  EXPECT_EQ(publisher->get_in_flight(), 0);
  EXPECT_TRUE(publisher->send_message(*refused));
  EXPECT_EQ(parse(daemon.read_packet()).body, pattern(3));
}

TEST_F(PublisherTest, NoLimitNeverRefuses) {
  for (int limit : {0, -1}) {
    FakeDaemon fresh;
    client = fresh.connect_client();
    publisher = std::make_shared<Publisher>(client, "frames", "", limit, 4);
    fresh.reply_lookup(fresh.read_command()->get<int>("key", -1), 6);
    pump(*client);
    client->send(9, kelvra_test::message_of(Bytes(4 << 20)), nullptr, 0);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(send(pattern(3))) << limit;
    EXPECT_EQ(publisher->get_in_flight(), 50);
    publisher.reset();
    client.reset();
  }
}

namespace {

// 2^31 bytes of zeros without the memory.
class HugeMessage : public Message {
 public:
  size_t get_length() const override { return size_t(1) << 31; }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override {
    if (position >= get_length()) return 0;
    size_t n = std::min(length, get_length() - position);
    memset(destination, 0, n);
    return n;
  }
};

}  // namespace

TEST_F(PublisherTest, MessageBeyondInt32IsRefused) {
  make(-1, 131072);
  EXPECT_FALSE(publisher->send_message_internal(std::make_shared<HugeMessage>(), 6));
  EXPECT_EQ(publisher->get_in_flight(), 0);
  EXPECT_FALSE(daemon.readable(20));
}

TEST_F(PublisherTest, QueuedPacketsOutliveTheirPublisher) {
  make(-1, 4);
  client->send(9, kelvra_test::message_of(Bytes(4 << 20)), nullptr, 0);
  Bytes original = pattern(10);
  ASSERT_TRUE(send(original));
  publisher.reset();  // three chunks and their completion callback still queued
  std::vector<Packet> packets;
  std::thread reader([&] {
    for (int i = 0; i < 4; ++i) packets.push_back(daemon.read_packet());
  });
  while (!client->handle_output()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reader.join();
  ASSERT_EQ(packets.size(), 4u);
  Bytes joined;
  for (int i = 1; i < 4; ++i) {
    Bytes body = parse(packets[i]).body;
    joined.insert(joined.end(), body.begin(), body.end());
  }
  EXPECT_EQ(joined, original);
}

TEST_F(PublisherTest, FailedLookupStaysSilentAndRefuses) {
  client = daemon.connect_client();
  struct Ready : Publisher {
    using Publisher::Publisher;
    void on_ready() override { ++ready; }
    int ready = 0;
  };
  auto ready = std::make_shared<Ready>(client, "frames", "other", -1, 8);
  daemon.reply_error(daemon.read_command()->get<int>("key", -1), "Channel type does not match");
  pump(*client);
  EXPECT_EQ(ready->ready, 0);
  EXPECT_EQ(ready->get_channel_id(), -1);
  kelvra::MessageWriter writer;
  writer.write_integer(1);
  EXPECT_FALSE(ready->send_message(writer));
  EXPECT_EQ(ready->get_error(), "Channel type does not match");
}

// A publisher that outran the client's queue lost messages while every send
// said true.
TEST_F(PublisherTest, MessagesTheFullQueueDropsAreRefusedAndCounted) {
  make(-1, 4);
  client->send(9, kelvra_test::message_of(Bytes(4 << 20)), nullptr, 0);  // fills the socket
  const int room = 5000;
  for (int i = 0; i < room - 2; ++i) ASSERT_TRUE(send(pattern(1)));
  EXPECT_FALSE(send(pattern(10)));  // three chunks, two fit: the message is refused
  EXPECT_FALSE(send(pattern(1)));   // whole, no room at all
  EXPECT_EQ(publisher->get_dropped(), 2u);
  EXPECT_EQ(client->get_dropped(), 2u);
  EXPECT_EQ(publisher->get_in_flight(), room - 2);
  EXPECT_EQ(client->get_queue_size(), room);
}

TEST_F(PublisherTest, SendsAfterTheConnectionEndedAreRefused) {
  make(-1, 4);
  client->disconnect();
  EXPECT_FALSE(send(pattern(1)));
  EXPECT_FALSE(send(pattern(10)));
  auto* block = static_cast<unsigned char*>(malloc(3));
  EXPECT_FALSE(publisher->send_message(block, 3));
  free(block);  // refused blocks stay the caller's
  EXPECT_EQ(publisher->get_in_flight(), 0);
  EXPECT_EQ(publisher->get_dropped(), 0u);
}

TEST(ProxyBuffer, CopiesOnlyItsWindow) {
  auto message = kelvra_test::message_of(pattern(20));
  Publisher::ProxyBuffer window(message, 5, 10);
  EXPECT_EQ(window.get_length(), 10u);
  struct Case {
    size_t position, count, copied;
  } cases[] = {{0, 10, 10}, {0, 100, 10}, {4, 3, 3}, {8, 10, 2}, {10, 1, 0}, {50, 1, 0}};
  Bytes source = pattern(20);
  for (const auto& c : cases) {
    Bytes out(c.count, 0xEE);
    EXPECT_EQ(window.copy_data(c.position, out.data(), c.count), c.copied) << c.position << "+" << c.count;
    for (size_t i = 0; i < c.copied; ++i) EXPECT_EQ(out[i], source[5 + c.position + i]);
    for (size_t i = c.copied; i < c.count; ++i) EXPECT_EQ(out[i], 0xEE);
  }
}

// Sends that follow each other quickly while the daemon has not read what it
// was sent may be held to leave together; held packets must never be lost or
// reordered, whichever of flush(), the loop's output pass or a later send
// lets them out.
TEST_F(PublisherTest, BurstsLeaveWholeAndInOrderByFlushOrByTheOutputPass) {
  make(-1, 131072);
  client->set_coalescing(true);
  for (bool by_flush : {true, false}) {
    SCOPED_TRACE(by_flush);
    for (size_t i = 1; i <= 40; ++i) ASSERT_TRUE(send(pattern(i)));
    if (by_flush) {
      EXPECT_TRUE(client->flush());
    } else {
      client->handle_output();
    }
    for (size_t i = 1; i <= 40; ++i) {
      Packet packet = daemon.read_packet();
      ASSERT_EQ(packet.channel, 6);
      Chunk chunk = parse(packet);
      EXPECT_EQ(chunk.index, -1);
      EXPECT_EQ(chunk.body, pattern(i)) << i;
    }
    EXPECT_FALSE(daemon.readable(20));
    EXPECT_EQ(publisher->get_in_flight(), 0);
  }
}

// A publisher at its in-flight limit lets held packets out before it
// refuses: with room in the socket a burst is never refused.
TEST_F(PublisherTest, InFlightLimitWritesHeldPacketsBeforeRefusing) {
  make(1, 131072);
  client->set_coalescing(true);
  for (size_t i = 1; i <= 50; ++i) ASSERT_TRUE(send(pattern(i))) << i;
  client->flush();
  for (size_t i = 1; i <= 50; ++i) EXPECT_EQ(parse(daemon.read_packet()).body, pattern(i)) << i;
  EXPECT_EQ(publisher->get_in_flight(), 0);
}

// Without coalescing (the default) every send to an idle connection is
// written at once: a peer reads a whole burst without the loop ever running.
TEST_F(PublisherTest, ByDefaultEverySendIsWrittenAtOnce) {
  make(-1, 131072);
  ASSERT_FALSE(client->is_coalescing());
  for (size_t i = 1; i <= 40; ++i) ASSERT_TRUE(send(pattern(i)));
  for (size_t i = 1; i <= 40; ++i) EXPECT_EQ(parse(daemon.read_packet()).body, pattern(i)) << i;
  EXPECT_EQ(publisher->get_in_flight(), 0);
}
