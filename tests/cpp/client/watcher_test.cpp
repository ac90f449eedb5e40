// Watchers against a scripted daemon: lookup, shared watch commands, events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_daemon.h"
#include "kelvra/watcher.h"

using kelvra::Dictionary;
using kelvra::SubscriptionWatcher;
using kelvra_test::FakeDaemon;
using kelvra_test::pump;

namespace {

// Answers the lookup the watcher just sent with channel and returns the watch command.
std::shared_ptr<Dictionary> resolve(FakeDaemon& daemon, kelvra::Client& client, int channel) {
  // The lookup has to be the first command the watcher queued. An empty type and create "1" mean
  // the watcher asks the daemon to create the channel if it is missing, whatever its type.
  auto lookup = daemon.read_command();
  EXPECT_EQ(lookup->get<std::string>("type", "?"), "");
  EXPECT_EQ(lookup->get<std::string>("create", ""), "1");
  // The reply reuses the lookup's own key so the client can match it to the watcher's pending
  // lookup. Pumping then lets the watcher act on the answer.
  daemon.reply_lookup(lookup->get<int>("key", -1), channel);
  pump(client);
  auto commands = daemon.drain_commands();
  // Only the first command sent after the lookup is returned, or null if nothing followed. The
  // sharing test uses null to show that no second watch command was sent.
  return commands.empty() ? nullptr : commands[0];
}

}  // namespace

TEST(SubscriptionWatcher, CountsFollowRecognisedEvents) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  std::vector<int> reported;
  SubscriptionWatcher watcher(client, "frames", [&](int n) { reported.push_back(n); });
  auto watch = resolve(daemon, *client, 4);
  ASSERT_TRUE(watch);
  // Code 3 is the watch command, sent for the channel the lookup returned.
  EXPECT_EQ(watch->get<int>("code", -1), 3);
  EXPECT_EQ(watch->get<int>("channel", -1), 4);

  // Each event is sent as code -3 on channel 4. "summary" and "subscribe" report their counts.
  // "renamed" carries a count but is not reported. "unsubscribe" has no subscribers field and is
  // reported as 0, so the expected reports are 3, 4, 0.
  struct Step {
    const char* type;
    bool with_count;
    int count;
  } steps[] = {{"summary", true, 3}, {"subscribe", true, 4}, {"renamed", true, 9}, {"unsubscribe", false, 0}};
  for (const auto& step : steps) {
    Dictionary event;
    event.set<int>("code", -3);
    event.set<int>("channel", 4);
    event.set<std::string>("type", step.type);
    if (step.with_count) event.set<int>("subscribers", step.count);
    daemon.send_control(event);
  }
  pump(*client);
  EXPECT_EQ(reported, (std::vector<int>{3, 4, 0}));
  EXPECT_EQ(watcher.get_subscribers(), 0);
}

TEST(SubscriptionWatcher, TracksWithoutACallback) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  SubscriptionWatcher watcher(client, "frames");
  // The watch command is dropped here. This test only needs the lookup answered so that later
  // events reach the watcher.
  resolve(daemon, *client, 4);
  daemon.send_event(4, "summary", 2);
  pump(*client);
  EXPECT_EQ(watcher.get_subscribers(), 2);
}

TEST(Watcher, WatchersOfOneChannelShareOneWatchCommand) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  std::vector<int> first_seen, second_seen;
  // The first watcher is on the heap so it can be destroyed in the middle of the test while the
  // second keeps watching.
  auto first = std::make_unique<SubscriptionWatcher>(client, "frames", [&](int n) { first_seen.push_back(n); });
  EXPECT_TRUE(resolve(daemon, *client, 4));
  SubscriptionWatcher second(client, "frames", [&](int n) { second_seen.push_back(n); });
  EXPECT_FALSE(resolve(daemon, *client, 4));  // no second watch command
  daemon.send_event(4, "subscribe", 1);
  pump(*client);
  // Dropping one of two watchers sends no unwatch, because the channel still has a watcher.
  first.reset();
  EXPECT_TRUE(daemon.drain_commands().empty());  // the other still watches
  daemon.send_event(4, "subscribe", 2);
  pump(*client);
  EXPECT_EQ(first_seen, (std::vector<int>{1}));
  EXPECT_EQ(second_seen, (std::vector<int>{1, 2}));
  // watch() is false while the shared watch is already active. unwatch() succeeds and sends
  // exactly one code 4 command.
  EXPECT_FALSE(second.watch());
  EXPECT_TRUE(second.unwatch());
  auto unwatch = daemon.drain_commands();
  ASSERT_EQ(unwatch.size(), 1u);
  EXPECT_EQ(unwatch[0]->get<int>("code", -1), 4);
}

TEST(Watcher, LookupErrorReportsThenReadies) {
  struct Recording : kelvra::Watcher {
    using Watcher::Watcher;
    void on_event(std::shared_ptr<Dictionary>) override { log.push_back("event"); }
    void on_error(const std::exception& e) override { log.push_back(e.what()); }
    void on_ready() override { log.push_back("ready"); }
    std::vector<std::string> log;
  };
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  // An empty name makes the daemon reject the lookup.
  auto watcher = std::make_unique<Recording>(client, "");
  daemon.reply_error(daemon.read_command()->get<int>("key", -1), "Channel argument not provided or illegal");
  pump(*client);
  // on_error gets the client's own message, while get_error keeps the daemon's text. on_ready
  // still follows the error, and after it watch() refuses.
  EXPECT_EQ(watcher->log, (std::vector<std::string>{"Unable to find channel", "ready"}));
  EXPECT_EQ(watcher->get_error(), "Channel argument not provided or illegal");
  EXPECT_FALSE(watcher->watch());

  // A reply for a destroyed watcher is ignored.
  auto gone = std::make_unique<Recording>(client, "frames");
  // The key is read before the watcher is destroyed so the reply can still target its lookup.
  int key = daemon.read_command()->get<int>("key", -1);
  gone.reset();
  daemon.reply_lookup(key, 4);
  pump(*client);
  EXPECT_TRUE(daemon.drain_commands().empty());  // no watch command from the dead watcher
}
