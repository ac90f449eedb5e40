// The end of a client's connection: last data before a hang-up, the
// disconnect callback, and reconnection with the endpoints' lookups redone.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_daemon.h"
#include "kelvra/client.h"
#include "kelvra/publisher.h"
#include "kelvra/subscriber.h"

using kelvra::Client;
using kelvra::Dictionary;
using kelvra::IOLoop;
using kelvra::Message;
using kelvra_test::Bytes;
using kelvra_test::FakeDaemon;

namespace {

Bytes whole(unsigned char byte) { return kelvra_test::PayloadBuilder().i32(-1).raw({byte}).bytes(); }

// Runs the loop until condition holds; false after 5 s.
template <typename Condition>
bool run_until(IOLoop& loop, Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.wait(5);
  }
  return true;
}

}  // namespace

// The client used to drop data that arrived together with the daemon's hang-up.
TEST(ConnectionLoss, DataBeforeTheHangUpIsDeliveredThenTheLossIsToldOnce) {
  FakeDaemon daemon;
  auto loop = std::make_shared<IOLoop>();
  auto client = daemon.connect_client();
  loop->add_handler(client);
  std::vector<std::string> log;
  client->set_on_disconnect([&] { log.push_back("lost"); });
  client->subscribe(3, kelvra::create_data_callback([&](std::shared_ptr<Message> m) {
    log.push_back(std::to_string(m->get_length()));
  }));
  daemon.drain_commands();
  for (int i = 0; i < 5; ++i) daemon.send_packet(3, Bytes(i + 1));
  close(daemon.peer);
  daemon.peer = -1;
  EXPECT_FALSE(loop->wait(0));  // the lost client leaves the loop
  EXPECT_EQ(log, (std::vector<std::string>{"1", "2", "3", "4", "5", "lost"}));
  client->disconnect();
  EXPECT_EQ(log.size(), 6u);
}

TEST(ConnectionLoss, TheProgramsOwnDisconnectIsNotTold) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  int told = 0;
  client->set_on_disconnect([&] { ++told; });
  client->disconnect();
  close(daemon.peer);
  daemon.peer = -1;
  EXPECT_FALSE(client->handle_input());
  EXPECT_EQ(told, 0);
}

TEST(ConnectionLoss, ReconnectionRedoesLookupsAndKeepsPausedSubscribersPaused) {
  FakeDaemon daemon;
  auto loop = std::make_shared<IOLoop>();
  auto client = std::make_shared<Client>("cam", daemon.path, true);
  daemon.accept_peer();
  loop->add_handler(client);
  std::vector<std::string> log;
  client->set_on_disconnect([&] { log.push_back("lost"); });
  client->set_on_reconnect([&] { log.push_back("back"); });
  int received = 0, paused_received = 0;
  auto publisher = std::make_shared<kelvra::Publisher>(client, "frames", "", -1, 4);
  auto subscriber = std::make_shared<kelvra::Subscriber>(
      client, "frames", "", kelvra::create_data_callback([&](std::shared_ptr<Message>) { ++received; }), 10);
  auto paused = std::make_shared<kelvra::Subscriber>(
      client, "frames", "", kelvra::create_data_callback([&](std::shared_ptr<Message>) { ++paused_received; }), 10);

  // First connection: name, three lookups; the channel is 6.
  auto answer_lookups = [&](int channel) {
    auto commands = daemon.drain_commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0]->get<std::string>("name", ""), "cam");
    for (int i = 1; i < 4; ++i) daemon.reply_lookup(commands[i]->get<int>("key", -1), channel);
  };
  answer_lookups(6);
  ASSERT_TRUE(run_until(*loop, [&] { return subscriber->get_channel_id() == 6 && publisher->get_channel_id() == 6; }));
  ASSERT_TRUE(paused->unsubscribe());
  daemon.drain_commands();  // the subscribe command (one per channel)

  close(daemon.peer);
  daemon.peer = -1;
  ASSERT_TRUE(run_until(*loop, [&] { return !client->is_connected(); }));
  EXPECT_EQ(log, (std::vector<std::string>{"lost"}));
  EXPECT_FALSE(publisher->send_message(*std::make_unique<kelvra::MessageWriter>()));
  EXPECT_EQ(loop->handler_count(), 1u);  // still there, retrying

  // The client comes back by itself from inside wait.
  pollfd pending{daemon.listener, POLLIN, 0};
  ASSERT_TRUE(run_until(*loop, [&] { return poll(&pending, 1, 0) == 1; }));
  daemon.accept_peer();
  ASSERT_TRUE(run_until(*loop, [&] { return log.size() == 2; }));
  EXPECT_EQ(log[1], "back");
  answer_lookups(9);  // a restarted daemon may hand out other identifiers
  ASSERT_TRUE(run_until(*loop, [&] { return publisher->get_channel_id() == 9; }));
  auto subscribe = daemon.read_command();
  EXPECT_EQ(subscribe->get<int>("code", -1), 1);
  EXPECT_EQ(subscribe->get<int>("channel", -1), 9);
  EXPECT_FALSE(daemon.readable(50));  // one subscription: the paused subscriber stays paused

  kelvra::MessageWriter writer;
  writer.write_integer(5);
  ASSERT_TRUE(publisher->send_message(writer));
  ASSERT_TRUE(run_until(*loop, [&] { return daemon.readable(); }));
  EXPECT_EQ(daemon.read_packet().channel, 9);
  daemon.send_packet(9, whole(1));
  ASSERT_TRUE(run_until(*loop, [&] { return received == 1; }));
  EXPECT_EQ(paused_received, 0);
}
