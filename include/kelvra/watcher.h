// Watchers follow the channel events the daemon sends about one channel's
// subscribers ("subscribe", "unsubscribe", "summary").
//
//   auto w = std::make_shared<SubscriptionWatcher>(client, "frames",
//       [](int count) { printf("%d subscribers\n", count); });
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "kelvra/callback_gate.h"
#include "kelvra/client.h"

namespace kelvra {

// Abstract: derive and implement on_event. Runs on the loop's thread.
class Watcher {
 public:
  // Starts the lookup of alias at once, creating an untyped channel if needed.
  Watcher(std::shared_ptr<Client> client, const std::string& alias);
  // shutdown(). Safe with a reply or events still on their way. Never
  // throws: a failure to unwatch is reported on stderr.
  virtual ~Watcher();
  // Stops every callback into this object, waiting for one that runs on
  // another thread, then unwatches. Idempotent; may throw what sending the
  // unwatch command throws. A derived class calls it first thing in its
  // destructor, before on_event can reach a half-destroyed object.
  void shutdown();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Start / stop event delivery; false before a successful lookup or when
  // already in that state.
  bool watch();
  bool unwatch();

  // Every event of the channel; exceptions propagate to the loop's caller.
  virtual void on_event(std::shared_ptr<Dictionary> event) = 0;
  // Called once when the lookup fails ("Unable to find channel").
  virtual void on_error(const std::exception& /*error*/) {}
  // Why the lookup failed, as the daemon said it; empty while none failed.
  std::string get_error() const { return error.get(); }
  // Called after the lookup reply, also after on_error.
  virtual void on_ready() {}

  // -1 until the lookup reply sets it.
  int get_channel_id() const { return channel; }

  // Internal target of the lookup reply.
  void lookup_callback(std::shared_ptr<Dictionary> reply);

 protected:
  // For a derived class on whose on_event a loop on another thread may
  // call: constructs without the lookup, which the derived constructor starts
  // with start_lookup() once the object is complete. Otherwise an event could
  // reach the pure on_event of an object still under construction.
  explicit Watcher(std::shared_ptr<Client> client);
  void start_lookup(const std::string& alias);

 private:
  using Gate = CallbackGate<Watcher>;
  void look_up(const std::string& alias);

  WatchCallback watch_handle;
  std::shared_ptr<Client> client;
  std::atomic<int> channel{-1};
  LookupError error;
  // Every callback into this object passes it; shutdown() closes it.
  std::shared_ptr<Gate> gate;
  std::atomic<bool> shut_down{false};
  Client::RestoreHook restore_hook;
  // Whether event delivery is on, so a reconnection restores a paused watcher paused.
  std::atomic<bool> wanted{true};
};

// Keeps the channel's current subscriber count and reports every update.
class SubscriptionWatcher : public Watcher {
 public:
  // callback may be empty; the count is tracked either way.
  SubscriptionWatcher(std::shared_ptr<Client> client, const std::string& alias,
                      std::function<void(int)> callback = {});
  ~SubscriptionWatcher() override;

  // "subscribe", "unsubscribe" and "summary" set the count to "subscribers"
  // (0 when absent) and report it; other event types are ignored.
  void on_event(std::shared_ptr<Dictionary> event) override;

  // The last count received; 0 before any event.
  int get_subscribers() const { return subscribers; }

 private:
  std::function<void(int)> callback;
  int subscribers = 0;
};

}  // namespace kelvra
