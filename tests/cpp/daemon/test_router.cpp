// Channels, events, fan-out and the statistics table, checked as the bytes a
// client would receive.
#include "daemon_fixture.h"

namespace kelvra_test {
namespace {

using kelvra::format_bytes;

// Builds the dictionary a watcher should receive when a channel changes, with code fixed at -3 and
// the channel and subscriber count as decimal text; callers compare whole dictionaries, so every
// key must match exactly.
Fields event(int channel, int subscribers, const char* kind) {
  return {{"code", "-3"}, {"channel", std::to_string(channel)}, {"subscribers", std::to_string(subscribers)},
          {"type", kind}};
}

// Turns packets into their dictionaries and fails for any packet not on channel 0, so a data
// packet slipping into a watcher's stream is caught even when its dictionary happens to match.
std::vector<Fields> control_messages(const std::vector<Packet>& packets) {
  std::vector<Fields> out;
  for (const auto& p : packets) {
    EXPECT_EQ(p.channel, 0);
    out.push_back(p.fields());
  }
  return out;
}

class ChannelTest : public RouterTest {
 protected:
  // Hands the bytes to the router as if they had been read from this peer's connection, skipping
  // the socket; the buffer is sized to the packet exactly, so the router sees one whole packet of
  // that length.
  void handle(Peer& peer, const std::string& packet_bytes) {
    auto message = std::make_shared<kelvra::BufferedMessage>(static_cast<int>(packet_bytes.size()));
    memcpy(message->get_buffer(), packet_bytes.data(), packet_bytes.size());
    router->handle_message(peer.connection, message);
  }
  // Packs the fields as a dictionary on channel 0, the channel the router reads commands from.
  void command(Peer& peer, const Fields& fields) { handle(peer, packet(0, packed_dictionary(fields))); }
};

TEST_F(ChannelTest, WatchersFollowSubscriberCount) {
  Peer& watcher = add_peer();
  Peer& a = add_peer();
  Peer& b = add_peer();
  // The lookup creates the channel, so its id is known before anyone subscribes.
  int id = lookup(watcher, "camera");
  const std::string channel = std::to_string(id);
  command(watcher, {{"code", "3"}, {"key", "1"}, {"channel", channel}});
  // The summary comes before the confirmation of the watch.
  EXPECT_EQ(control_messages(received(watcher)),
            (std::vector<Fields>{event(id, 0, "summary"), {{"code", "0"}, {"key", "1"}}}));
  // a and b each subscribe, then b leaves, so the watcher must see the count go 1, 2, 1 in that
  // order, one event per change.
  command(a, {{"code", "1"}, {"key", "1"}, {"channel", channel}});
  command(b, {{"code", "1"}, {"key", "1"}, {"channel", channel}});
  command(b, {{"code", "2"}, {"key", "2"}, {"channel", channel}});
  EXPECT_EQ(control_messages(received(watcher)),
            (std::vector<Fields>{event(id, 1, "subscribe"), event(id, 2, "subscribe"), event(id, 1, "unsubscribe")}));
  // A late watcher gets only its summary; the first watcher hears nothing of it.
  Peer& late = add_peer();
  // b subscribes again, bringing the count to 2; draining the watcher here keeps that event out of
  // the check below, which is only about the late watch.
  command(b, {{"code", "1"}, {"key", "3"}, {"channel", channel}});
  received(watcher);
  command(late, {{"code", "3"}, {"key", "4"}, {"channel", channel}});
  // The summary carries the count as it stands now, 2 for a and b.
  EXPECT_EQ(control_messages(received(late)),
            (std::vector<Fields>{event(id, 2, "summary"), {{"code", "0"}, {"key", "4"}}}));
  EXPECT_TRUE(received(watcher).empty());
  // Unwatching sends nothing.
  command(late, {{"code", "4"}, {"key", "5"}, {"channel", channel}});
  // Only the confirmation with the echoed key arrives; no summary or event follows.
  EXPECT_EQ(control_messages(received(late)), (std::vector<Fields>{{{"code", "0"}, {"key", "5"}}}));
}

TEST_F(ChannelTest, PublishReachesEverySubscriberWithIdenticalBytes) {
  Peer& a = add_peer();
  Peer& b = add_peer();
  Peer& silent = add_peer();
  int id = lookup(a, "camera");
  int other = lookup(a, "other");
  // Both peers subscribe and their confirmations are drained, so the reads below hold only
  // forwarded data.
  for (Peer* peer : {&a, &b}) {
    command(*peer, {{"code", "1"}, {"key", "1"}, {"channel", std::to_string(id)}});
    received(*peer);
  }
  // The explicit length of 10 keeps the embedded zero byte and the trailing 0xff; built from the
  // literal alone the string would stop at the first zero.
  std::string payload("\x00\x01payload\xff", 10);
  handle(a, packet(id, payload));
  handle(a, packet(id, ""));  // an empty payload is forwarded too
  // These go to a channel nobody subscribes to, an id never created and a negative id; none of
  // them may reach a or b.
  handle(b, packet(other, "nobody listens"));
  handle(b, packet(99, "no such channel"));
  handle(b, packet(-4, "negative"));
  for (Peer* peer : {&a, &b}) {
    // Flushes the queued packets to the socket so the raw bytes can be compared frame by frame.
    peer->connection->write();
    std::string bytes = read_available(peer->fd);
    // Both frames arrive in publish order and byte for byte the same at each subscriber, the
    // publisher a included because it subscribed.
    EXPECT_EQ(bytes, frame(packet(id, payload)) + frame(packet(id, ""))) << "publisher included";
  }
  EXPECT_TRUE(received(silent).empty());
}

TEST_F(ChannelTest, PublishPrefixesTheChannelId) {
  Peer& a = add_peer();
  Peer& b = add_peer();
  int id = lookup(a, "camera");
  auto channel = router->get_channel(id);
  channel->subscribe(b.connection);
  received(b);
  auto payload = std::make_shared<kelvra::BufferedMessage>(3);
  memcpy(payload->get_buffer(), "abc", 3);
  // publish gets the bare payload; the subscriber's frame must still start with the channel id.
  EXPECT_TRUE(channel->publish(a.connection, payload));
  b.connection->write();
  EXPECT_EQ(read_available(b.fd), frame(packet(id, "abc")));
  // a sends but is not a member, so nothing is echoed to it.
  EXPECT_TRUE(received(a).empty()) << "the sender is not subscribed";
}

TEST_F(ChannelTest, ForwardingSharesOnePacketAndCopiesNoPayload) {
  Peer& a = add_peer();
  Peer& b = add_peer();
  int id = lookup(a, "camera");
  auto channel = router->get_channel(id);
  channel->subscribe(a.connection);
  channel->subscribe(b.connection);
  auto message = std::make_shared<kelvra::BufferedMessage>(8);
  // Eight bytes: the 4-byte channel id followed by the 4-byte payload "data".
  memcpy(message->get_buffer(), packet(id, "data").data(), 8);
  // The baseline count; any reference the router still holds afterwards shows up above it.
  long before = message.use_count();
  router->handle_message(a.connection, message);
  // Both queued packets hold views of the received frame, not copies.
  EXPECT_GT(message.use_count(), before);
  received(a);
  received(b);
  // Once both peers have read, the queued views are gone and the count is back at the baseline, so
  // nothing holds the received frame past delivery.
  EXPECT_EQ(message.use_count(), before);
}

// Packets wait for the output pass; a batch bigger than the queue must still
// not lose packets that the subscriber's socket has room for.
TEST_F(ChannelTest, BatchLargerThanTheQueueIsNotDroppedWhileTheSocketTakesIt) {
  Peer& subscriber = add_peer();
  // Both the daemon's end and the client's end are configured with 1048576, room for the whole
  // batch: 15000 frames of 5-byte header, 4-byte channel id and 6-byte payload are 225000 bytes.
  kelvra::configure_socket(subscriber.connection->get_file_descriptor(), 1048576);
  kelvra::configure_socket(subscriber.fd, 1048576);
  int id = lookup(subscriber, "camera");
  router->get_channel(id)->subscribe(subscriber.connection);
  received(subscriber);
  const int count = 15000;
  for (int i = 0; i < count; ++i) handle(subscriber, packet(id, std::string(6, 'p')));
  // Nothing may drop even though all 15000 packets were queued with no output pass in between.
  EXPECT_EQ(subscriber.connection->get_statistics().dropped, 0u);
  size_t packets = 0;
  // Reading repeats, up to 100 rounds, because one read may return only part of what the socket
  // holds.
  for (int round = 0; round < 100 && packets < count; ++round) packets += received(subscriber).size();
  EXPECT_EQ(packets, static_cast<size_t>(count));
}

TEST_F(ChannelTest, DisconnectDropsMembershipsAndKeepsChannels) {
  Peer& watcher = add_peer();
  Peer& leaver = add_peer();
  Peer& stayer = add_peer();
  // The first channel gets type "t" so its survival can be checked by type after its creator
  // leaves.
  int first = lookup(leaver, "first", "t");
  int second = lookup(leaver, "second");
  for (int id : {first, second}) {
    auto channel = router->get_channel(id);
    channel->subscribe(stayer.connection);
    channel->subscribe(leaver.connection);
    channel->watch(watcher.connection);
    channel->watch(leaver.connection);
  }
  // Clears the watcher's summaries so the next read holds only what the disconnect caused.
  received(watcher);
  leaver.connection->disconnect();
  EXPECT_FALSE(leaver.connection->is_connected());
  // One unsubscribe per channel the leaver was in, each leaving only the stayer; dropping the
  // leaver's watches sends nothing.
  EXPECT_EQ(control_messages(received(watcher)),
            (std::vector<Fields>{event(first, 1, "unsubscribe"), event(second, 1, "unsubscribe")}));
  for (int id : {first, second}) {
    EXPECT_FALSE(router->get_channel(id)->is_subscribed(leaver.connection));
    EXPECT_FALSE(router->get_channel(id)->is_watching(leaver.connection));
  }
  EXPECT_EQ(router->get_client_count(), 3u - 1u);
  EXPECT_EQ(router->find(leaver.connection->get_file_descriptor()), nullptr);
  // Names, types and identifiers outlive their creator; ids are not reused.
  EXPECT_EQ(reply(stayer, {{"code", "5"}, {"key", "1"}, {"alias", "first"}}).at("type"), "t");
  // Two channels exist, so the next new name gets 3: numbering goes on after a creator leaves.
  EXPECT_EQ(lookup(stayer, "third"), 3);
  bool eof = false;
  read_available(leaver.fd, &eof);
  EXPECT_TRUE(eof) << "the socket is closed";
  leaver.connection->disconnect();  // a second call is harmless
}

TEST_F(ChannelTest, CreateChannelIgnoresOwnerAndTypeOfExistingName) {
  Peer& a = add_peer();
  Peer& b = add_peer();
  auto channel = router->create_channel("camera", a.connection, "image");
  // An existing name returns the same channel; the second caller's owner and type are ignored.
  EXPECT_EQ(router->create_channel("camera", b.connection, "audio"), channel);
  EXPECT_EQ(channel->get_type(), "image");
  EXPECT_FALSE(channel->set_type("audio"));
  EXPECT_EQ(channel->get_type(), "image");
  auto untyped = router->create_channel("raw", a.connection, "");
  // On an untyped channel an empty type is accepted, the first real type sets it, and after that
  // even going back to empty is refused.
  EXPECT_TRUE(untyped->set_type(""));
  EXPECT_TRUE(untyped->set_type("bytes"));
  EXPECT_FALSE(untyped->set_type(""));
}

TEST_F(ChannelTest, ControlCommandAnsweredOnTheSocket) {
  Peer& peer = add_peer();
  // Sent with handle and flushed by hand, so the exact bytes of the reply can be read from the
  // socket.
  handle(peer, packet(0, packed_dictionary({{"code", "5"}, {"key", "3"}, {"alias", "cam"}})));
  peer.connection->write();
  // The reply is packed in key order: alias, channel, code, key, type.
  std::string expected_reply = packed_dictionary(
      {{"alias", "cam"}, {"channel", "1"}, {"code", "-2"}, {"key", "3"}, {"type", ""}});
  // One frame on channel 0 with code -2, the new channel id 1 and the key 3 echoed.
  EXPECT_EQ(read_available(peer.fd), frame(packet(0, expected_reply)));
}

// Each unit divides by 1024 and truncates, never rounds; Gb is the last unit and is not scaled
// further.
TEST(FormatBytes, ScalesWithTruncation) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0b"},           {1023, "1023b"},          {1024, "1kb"},        {1048575, "1023kb"},
      {1048576, "1Mb"},    {5 * 1048576 - 1, "4Mb"}, {1073741823, "1023Mb"}, {1073741824, "1Gb"},
      {1ull << 41, "2048Gb"}, {UINT64_MAX, "17179869183Gb"},
  };
  // Worked: 1048575 / 1024 is 1023.999, shown as 1023kb; 5*1048576-1 is just under 5Mb, shown as
  // 4Mb; UINT64_MAX / 1073741824 leaves 17179869183 whole Gb.
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.first), c.second) << c.first;
}

class StatisticsTest : public RouterTest {
 protected:
  // Returns the table exactly as printed, so column widths and spacing are compared too.
  std::string table() {
    ::testing::internal::CaptureStdout();
    router->print_statistics();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(StatisticsTest, EmptyTable) {
  // With no clients the NAME column is four wide, the width of its own header.
  EXPECT_EQ(table(), "0 clients connected\n  FID  NAME     OUT      IN    DROP\n");
}

TEST_F(StatisticsTest, OneLinePerClientInDescriptorOrder) {
  Peer& camera = add_peer();
  Peer& quiet = add_peer();
  camera.connection->set_name("camera");
  // The client writes one frame with a 2048-byte payload and the daemon reads it, so the read must
  // return a message.
  write_all(camera.fd, frame(std::string(2048, 'x')));
  ASSERT_NE(camera.connection->read(), nullptr);
  // Sent on channel 0, this is 1024 bytes on the wire, shown as 1kb.
  kelvra::send(camera.connection, 0, std::make_shared<kelvra::BufferedMessage>(1015));  // 5 + 4 + 1015 = 1024
  received(camera);
  char line[128];
  std::string expected = "2 clients connected\n  FID    NAME     OUT      IN    DROP\n";
  // The frame the client wrote shows under OUT as 2kb and the 1024 bytes sent to it under IN as
  // 1kb; the NAME column is six wide for "camera", and an unnamed client gets blanks of that
  // width.
  snprintf(line, sizeof(line), "%5d  camera     2kb     1kb      0b\n", camera.connection->get_file_descriptor());
  expected += line;
  // quiet was added second and has the later descriptor, so its row comes after camera's.
  snprintf(line, sizeof(line), "%5d              0b      0b      0b\n", quiet.connection->get_file_descriptor());
  expected += line;
  EXPECT_EQ(table(), expected);
}

TEST_F(StatisticsTest, LongNamesWidenTheColumnAndNothingIsCut) {
  Peer& peer = add_peer();
  peer.connection->set_name("a-rather-long-name");
  char line[128];
  // The column widens to the 18 characters of the name, the header is right-aligned to it, and
  // nothing is cut.
  snprintf(line, sizeof(line), "%5d  a-rather-long-name      0b      0b      0b\n", peer.connection->get_file_descriptor());
  EXPECT_EQ(table(), "1 clients connected\n  FID                NAME     OUT      IN    DROP\n" + std::string(line));
}

TEST_F(StatisticsTest, DroppedBytesOfAFullQueue) {
  Peer& peer = add_peer();
  // The client never reads: the socket fills, then the queue, then packets drop.
  auto message = std::make_shared<kelvra::BufferedMessage>(1020);
  // Caps the loop at 100000 sends so a connection that never drops cannot hang the test.
  size_t sent = 0;
  while (peer.connection->get_statistics().dropped == 0 && sent < 100000) {
    kelvra::send(peer.connection, 5, message);
    // Writing after each send moves bytes to the socket until its buffer is full; only then does
    // the queue fill and a packet drop.
    peer.connection->write();
    ++sent;
  }
  auto statistics = peer.connection->get_statistics();
  // The loop stops at the first drop, so one packet was dropped: the 4-byte channel id plus 1020
  // bytes is 1024.
  EXPECT_EQ(statistics.dropped, 1024u) << "the packet length counts, without the frame header";
  // Some bytes reached the socket before it filled.
  EXPECT_GT(statistics.written, 0u);
  EXPECT_EQ(statistics.read, 0u);
}

}  // namespace
}  // namespace kelvra_test
