// Watchers follow the channel events the daemon sends about one channel's
// subscribers ("subscribe", "unsubscribe", "summary").
//
//   auto w = std::make_shared<SubscriptionWatcher>(client, "frames",
//       [](int count) { printf("%d subscribers\n", count); });
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "kelvra/client.h"

namespace kelvra {

// Abstract: derive and implement on_event. Runs on the loop's thread.
class Watcher {
 public:
  // Starts the lookup of alias at once, creating an untyped channel if needed.
  Watcher(std::shared_ptr<Client> client, const std::string& alias);
  // Unwatches. Safe with a reply or events still on their way.
  virtual ~Watcher();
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

 private:
  struct Anchor {
    Watcher* self;
  };
  void look_up(const std::string& alias);

  WatchCallback watch_handle;
  std::shared_ptr<Client> client;
  int channel = -1;
  LookupError error;
  // Callbacks hold it weakly; it dies first in the destructor.
  std::shared_ptr<Anchor> anchor;
  Client::RestoreHook restore_hook;
  // Whether event delivery is on, so a reconnection restores a paused watcher paused.
  bool wanted = true;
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
