// The client's command exchange and dispatch, against a scripted daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "fake_daemon.h"
#include "kelvra/client.h"

using kelvra::Client;
using kelvra::Dictionary;
using kelvra::Message;
using kelvra_test::Bytes;
using kelvra_test::FakeDaemon;
using kelvra_test::pump;

namespace {

// The callback keeps a reference to count, so the caller's int must outlive every dispatch to this
// handle.
kelvra::DataCallback counting_handle(int& count) {
  return kelvra::create_data_callback([&count](std::shared_ptr<Message>) { ++count; });
}

// Restores one environment variable when the test ends.
class ScopedEnv {
 public:
  // Records whether the variable existed and its old value before changing it. A null value unsets
  // the variable instead of setting it to empty.
  ScopedEnv(const char* name, const char* value) : name(name) {
    const char* old = getenv(name);
    had = old != nullptr;
    if (had) previous = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had)
      setenv(name, previous.c_str(), 1);
    else
      unsetenv(name);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name;
  bool had;
  std::string previous;
};

// Returns the runtime_error text thrown by the Client constructor for this address, or "connected"
// if construction succeeded.
std::string connect_error(const std::string& address) {
  try {
    Client client("", address);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "connected";
}

}  // namespace

TEST(ClientConnect, RefusedAddressesNameWhatFailed) {
  // "/tmp/" plus 120 characters gives a 125-character path, longer than a Linux Unix socket
  // address holds; the error must still name the whole path.
  std::string long_path = "/tmp/" + std::string(120, 'x');
  struct Case {
    std::string address;
    std::string expected;
  } cases[] = {
      {"/tmp/kelvra-no-such-dir/daemon.sock", "Unable to connect to socket /tmp/kelvra-no-such-dir/daemon.sock"},
      {long_path, "Unable to connect to socket " + long_path},
      {"daemon.example:5000", "Unable to connect to host daemon.example"},
      {"not-an-ip:1", "Unable to connect to host not-an-ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error(c.address), c.expected) << c.address;
}

TEST(ClientConnect, TcpAcceptsNumericHostAndLocalhost) {
  // Binding loopback with port 0 lets the kernel choose a free port, which getsockname reads back.
  // The backlog lets each connect finish before accept runs.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Client client("", host + ":" + port);
    EXPECT_TRUE(client.is_connected()) << host;
    // Each accept takes the connection made by that host's Client, so the next host starts from an
    // empty queue.
    int peer = accept(listener, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    close(peer);
  }
  close(listener);
}

TEST(ClientConnect, EmptyAddressUsesKelvraSocket) {
  FakeDaemon daemon;
  ScopedEnv env("KELVRA_SOCKET", daemon.path.c_str());
  // An empty address falls back to the KELVRA_SOCKET path set just above.
  Client client("", "");
  EXPECT_TRUE(client.is_connected());
}

// Keys count up from 0 across command kinds: the name command is code 9 with key 0, the lookup is
// code 5 with key 1, and the subscribe is code 1 with key 2. A create flag of false is sent as
// "0".
TEST(ClientCommands, KeysCountAcrossKindsAndNameTakesKeyZero) {
  FakeDaemon daemon;
  auto client = daemon.connect_client("camera");
  auto name = daemon.read_command();
  EXPECT_EQ(name->get<int>("code", -1), 9);
  EXPECT_EQ(name->get<int>("key", -1), 0);
  EXPECT_EQ(name->get<std::string>("name", ""), "camera");

  client->lookup_channel("frames", "image", [](std::shared_ptr<Dictionary>) {}, false);
  auto lookup = daemon.read_command();
  EXPECT_EQ(lookup->get<int>("code", -1), 5);
  EXPECT_EQ(lookup->get<int>("key", -1), 1);
  EXPECT_EQ(lookup->get<std::string>("alias", ""), "frames");
  EXPECT_EQ(lookup->get<std::string>("type", "?"), "image");
  EXPECT_EQ(lookup->get<std::string>("create", ""), "0");

  client->subscribe(4, kelvra::create_data_callback([](std::shared_ptr<Message>) {}));
  auto subscribe = daemon.read_command();
  EXPECT_EQ(subscribe->get<int>("code", -1), 1);
  EXPECT_EQ(subscribe->get<int>("key", -1), 2);
  EXPECT_EQ(subscribe->get<int>("channel", -1), 4);
}

TEST(ClientCommands, UnnamedClientSendsNothing) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  EXPECT_TRUE(daemon.drain_commands().empty());
}

// Entries split on ';' and then on the first '=', so "c=d=e" maps c to "d=e". Empty entries and
// entries without '=' are dropped, and the later "a=g" replaces "a=b". Mapping is not chained: "g"
// is sent as "g", and the unmapped "f" passes through unchanged.
TEST(ClientCommands, AliasMapIsAppliedOnce) {
  FakeDaemon daemon;
  ScopedEnv env("KELVRA_MAP", "a=b;c=d=e;;f;a=g");
  auto client = daemon.connect_client();
  std::map<std::string, std::string> expected{{"a", "g"}, {"c", "d=e"}};
  EXPECT_EQ(client->get_aliases(), expected);
  for (auto [alias, sent] : {std::pair<std::string, std::string>{"a", "g"}, {"g", "g"}, {"c", "d=e"}, {"f", "f"}}) {
    client->lookup_channel(alias, "", [](std::shared_ptr<Dictionary>) {}, true);
    EXPECT_EQ(daemon.read_command()->get<std::string>("alias", ""), sent) << alias;
  }
}

TEST(ClientCommands, RepliesMatchByKeyNotOrderAndCompleteOnce) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  std::vector<std::string> seen;
  for (std::string name : {"first", "second"})
    client->lookup_channel(name, "", [&seen, name](std::shared_ptr<Dictionary> reply) {
      seen.push_back(name + ":" + std::to_string(reply->get<int>("channel", -1)));
    }, true);
  daemon.drain_commands();
  // Key 1 is answered before key 0, so the second callback fires first. The repeated key 1 and the
  // never-sent key 7 must call nothing.
  daemon.reply_lookup(1, 20);
  daemon.reply_lookup(0, 10);
  daemon.reply_lookup(1, 99);  // already answered
  daemon.reply_lookup(7, 70);  // never asked
  pump(*client);
  EXPECT_EQ(seen, (std::vector<std::string>{"second:20", "first:10"}));
}

// For both subscribe and watch, only the first handle on a channel sends an add command. Adding
// the same handle again returns false. Removing a handle that is not the last returns true
// silently, and removing the last sends the remove command.
TEST(ClientCommands, SubscribeAndWatchSendOneCommandPerChannelState) {
  // One table of expectations for both kinds: first handle sends, last removal sends.
  struct Kind {
    int add_code, remove_code;
    std::function<bool(Client&, int, int)> add, remove;  // handle index 0 or 1
  };
  kelvra::DataCallback data[2] = {kelvra::create_data_callback([](std::shared_ptr<Message>) {}),
                                  kelvra::create_data_callback([](std::shared_ptr<Message>) {})};
  kelvra::WatchCallback watch[2] = {kelvra::create_watch_callback([](std::shared_ptr<Dictionary>) {}),
                                    kelvra::create_watch_callback([](std::shared_ptr<Dictionary>) {})};
  Kind kinds[] = {
      {1, 2, [&](Client& c, int ch, int i) { return c.subscribe(ch, data[i]); },
       [&](Client& c, int ch, int i) { return c.unsubscribe(ch, data[i]); }},
      {3, 4, [&](Client& c, int ch, int i) { return c.watch(ch, watch[i]); },
       [&](Client& c, int ch, int i) { return c.unwatch(ch, watch[i]); }},
  };
  for (auto& kind : kinds) {
    // Each kind gets its own daemon and client, so keys and per-channel state start empty.
    FakeDaemon daemon;
    auto client = daemon.connect_client();
    EXPECT_TRUE(kind.add(*client, 5, 0));
    EXPECT_TRUE(kind.add(*client, 5, 1));
    EXPECT_FALSE(kind.add(*client, 5, 1));
    auto commands = daemon.drain_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->get<int>("code", -1), kind.add_code);
    EXPECT_EQ(commands[0]->get<int>("channel", -1), 5);

    EXPECT_FALSE(kind.remove(*client, 6, 0));  // unknown channel
    EXPECT_TRUE(kind.remove(*client, 5, 0));
    EXPECT_TRUE(daemon.drain_commands().empty());
    EXPECT_FALSE(kind.remove(*client, 5, 0));  // already gone
    EXPECT_TRUE(kind.remove(*client, 5, 1));
    commands = daemon.drain_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]->get<int>("code", -1), kind.remove_code);

    // Once the last handle has gone, the channel counts as new again, and the first add sends once
    // more.
    EXPECT_TRUE(kind.add(*client, 5, 0));
    EXPECT_EQ(daemon.drain_commands().size(), 1u);
  }
}

TEST(ClientDispatch, DataGoesToEveryHandleOfItsChannelOnly) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  int on_three = 0, on_four = 0;
  Bytes received;
  client->subscribe(3, counting_handle(on_three));
  client->subscribe(3, kelvra::create_data_callback([&](std::shared_ptr<Message> m) { received = kelvra_test::bytes_of(*m); }));
  client->subscribe(4, counting_handle(on_four));
  daemon.send_packet(3, {1, 2, 3});
  // The packet on channel 9 reaches no one and must not disturb the channel 3 and 4 counts.
  daemon.send_packet(9, {4});  // nobody subscribed: dropped
  pump(*client);
  EXPECT_EQ(on_three, 1);
  EXPECT_EQ(on_four, 0);
  EXPECT_EQ(received, (Bytes{1, 2, 3}));
}

// The first handle unsubscribes itself during the first dispatch. It sees only packet 1, while the
// other handle on channel 3 still sees both packets.
TEST(ClientDispatch, HandleThatUnsubscribesItselfDoesNotDisturbTheOthers) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  int first = 0, second = 0;
  kelvra::DataCallback self;
  self = kelvra::create_data_callback([&](std::shared_ptr<Message>) {
    ++first;
    client->unsubscribe(3, self);
  });
  auto other = counting_handle(second);
  client->subscribe(3, self);
  client->subscribe(3, other);
  daemon.send_packet(3, {1});
  daemon.send_packet(3, {2});
  pump(*client);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  self.reset();
}

TEST(ClientDispatch, EventsReachWatchersOfTheirChannelAndKeyedMessagesAreReplies) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  std::vector<int> counts;
  client->watch(7, kelvra::create_watch_callback([&](std::shared_ptr<Dictionary> e) {
    counts.push_back(e->get<int>("subscribers", -1));
  }));
  daemon.send_event(7, "summary", 2);
  daemon.send_event(8, "summary", 5);
  // Channel 7's summary gives 2 and channel 8's is unwatched. The keyed message and the unknown
  // code 4 add nothing, so counts holds only {2}.
  Dictionary keyed;  // an event shape with a key is a reply, not an event
  keyed.set<int>("code", -3);
  keyed.set<int>("channel", 7);
  keyed.set<int>("key", 0);
  keyed.set<int>("subscribers", 9);
  daemon.send_control(keyed);
  Dictionary other;  // unknown unkeyed code: ignored
  other.set<int>("code", 4);
  other.set<int>("channel", 7);
  daemon.send_control(other);
  pump(*client);
  EXPECT_EQ(counts, (std::vector<int>{2}));
}

TEST(ClientDispatch, CallbackExceptionsReachTheCaller) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  client->subscribe(3, kelvra::create_data_callback([](std::shared_ptr<Message>) { throw std::logic_error("boom"); }));
  daemon.send_packet(3, {1});
  // A throwing data callback is not caught during dispatch; the exception surfaces from pump.
  EXPECT_THROW(pump(*client), std::logic_error);
}

// Sends and commands on a dead connection used to report success.
TEST(ClientLifecycle, DisconnectStopsSendingAndReading) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  int count = 0;
  auto data = counting_handle(count);
  auto events = kelvra::create_watch_callback([](std::shared_ptr<Dictionary>) {});
  ASSERT_TRUE(client->subscribe(3, data));
  ASSERT_TRUE(client->watch(3, events));
  daemon.drain_commands();
  client->disconnect();
  EXPECT_FALSE(client->is_connected());
  int calls = 0;
  // After disconnect, send queues nothing and never calls the completion callback.
  EXPECT_FALSE(client->send(3, kelvra_test::message_of({1, 2}), [&](std::shared_ptr<Message>, int) { ++calls; }, 0));
  EXPECT_EQ(client->get_queue_size(), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(client->handle_output());
  EXPECT_FALSE(client->handle_input());
  EXPECT_FALSE(client->send_command(std::make_shared<Dictionary>(), nullptr));
  EXPECT_FALSE(client->unsubscribe(3, data));  // removed all the same
  EXPECT_FALSE(client->subscribe(3, data));
  EXPECT_FALSE(client->unwatch(3, events));
  EXPECT_FALSE(client->watch(3, events));
  EXPECT_FALSE(client->unsubscribe(3, data));  // the handle went with the first call
  char byte;
  // A recv of 0 means the daemon saw end of stream: no command issued after disconnect was
  // written.
  EXPECT_EQ(recv(daemon.peer, &byte, 1, 0), 0);  // end of stream, nothing before it
}

TEST(ClientLifecycle, DisconnectedClientNeverWritesToAReusedDescriptor) {
  // Output still queued at disconnect must not be written later: the closed
  // descriptor's number may already belong to another socket.
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  // A 4 MiB message leaves output still queued in the client when it disconnects.
  client->send(3, kelvra_test::message_of(Bytes(4 << 20)), nullptr, 0);  // fills the socket
  client->send(3, kelvra_test::message_of(Bytes(10, 1)), nullptr, 0);
  int old_fd = client->get_file_descriptor();
  client->disconnect();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  // A new socketpair may take the old descriptor number. Only then can the check below observe a
  // stray write.
  int reused = pair[0] == old_fd ? pair[0] : (pair[1] == old_fd ? pair[1] : -1);
  int other = reused == pair[0] ? pair[1] : pair[0];
  // handle_output after disconnect returns true and must write nothing to whatever now owns the
  // old number.
  EXPECT_TRUE(client->handle_output());
  if (reused >= 0) {
    char byte;
    EXPECT_EQ(recv(other, &byte, 1, MSG_DONTWAIT), -1) << "bytes reached the socket that took the old descriptor";
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(ClientLifecycle, PeerCloseDisconnects) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  close(daemon.peer);
  daemon.peer = -1;
  // A closed peer makes the read fail, and the client marks itself disconnected.
  EXPECT_FALSE(client->handle_input());
  EXPECT_FALSE(client->is_connected());
}

TEST(ClientLifecycle, ConnectRegistersWithTheLoop) {
  FakeDaemon daemon;
  auto loop = std::make_shared<kelvra::IOLoop>();
  // kelvra::connect adds the client to the loop as its one handler, so loop->wait reads and
  // dispatches the packet.
  auto client = kelvra::connect(daemon.path, "", loop);
  daemon.accept_peer();
  EXPECT_EQ(loop->handler_count(), 1u);
  int count = 0;
  client->subscribe(3, counting_handle(count));
  daemon.drain_commands();
  daemon.send_packet(3, {1});
  loop->wait(100);
  EXPECT_EQ(count, 1);
}
