/*
 * Watcher looks up a channel by alias on a shared Client and passes the daemon's events for that
 * channel to on_event. SubscriptionWatcher turns subscribe, unsubscribe and summary events into a
 * subscriber count and an optional callback. Every callback handed to the client captures the
 * shared Gate, not the Watcher, and reaches the Watcher only through Gate::enter; shutdown closes
 * that gate before unwatching. A lookup reply sets channel, calls watch again if a watch was
 * wanted, then calls on_ready. The restore hook clears channel and error and repeats the lookup,
 * so a watch made before a reconnection is sent again on the new channel.
 */
#include "kelvra/watcher.h"

#include <stdexcept>

namespace kelvra {

Watcher::Watcher(std::shared_ptr<Client> client, const std::string& alias) : Watcher(std::move(client)) {
  start_lookup(alias);
}

// The alias constructor delegates here so that the client check and the single watch_handle exist
// before the first lookup is sent. Every watch and unwatch reuses that one handle.
Watcher::Watcher(std::shared_ptr<Client> client) : client(std::move(client)), gate(std::make_shared<Gate>(this)) {
  if (!this->client) throw std::invalid_argument("Watcher needs a client");
  // Each callback holds the gate itself: the function object it runs in may
  // be released while it runs.
  std::shared_ptr<Gate> passage = gate;
  watch_handle = create_watch_callback([passage](std::shared_ptr<Dictionary> event) {
    std::shared_ptr<Gate> held = passage;
    held->enter([&](Watcher& self) { self.on_event(std::move(event)); });
  });
}

void Watcher::start_lookup(const std::string& alias) {
  look_up(alias);
  std::shared_ptr<Gate> passage = gate;
  restore_hook = std::make_shared<std::function<void()>>([passage, alias] {
    std::shared_ptr<Gate> held = passage;
    held->enter([&](Watcher& self) {
      self.channel = -1;
      self.error.clear();
      self.look_up(alias);
    });
  });
  client->add_restore_hook(restore_hook);
}

void Watcher::look_up(const std::string& alias) {
  std::shared_ptr<Gate> passage = gate;
  client->lookup_channel(
      alias, "",
      [passage](std::shared_ptr<Dictionary> reply) {
        std::shared_ptr<Gate> held = passage;
        held->enter([&](Watcher& self) { self.lookup_callback(std::move(reply)); });
      },
      true);
}

Watcher::~Watcher() { run_in_destructor("Watcher", [this] { shutdown(); }); }

void Watcher::shutdown() {
  // exchange lets only the first call proceed, so the derived and base destructors can both reach
  // shutdown.
  if (shut_down.exchange(true)) return;
  gate->close();
  unwatch();
}

bool Watcher::watch() {
  // wanted is set only after a lookup has produced a channel above 0. A call made before that
  // returns false and is not remembered.
  if (channel <= 0) return false;
  wanted = true;
  return client->watch(channel, watch_handle);
}

bool Watcher::unwatch() {
  if (channel <= 0) return false;
  wanted = false;
  return client->unwatch(channel, watch_handle);
}

void Watcher::lookup_callback(std::shared_ptr<Dictionary> reply) {
  if (reply->contains("error")) {
    error.set(*reply);
    on_error(std::runtime_error("Unable to find channel"));
  }
  channel = reply->get<int>("channel", -1);
  if (wanted) watch();
  on_ready();
}

SubscriptionWatcher::SubscriptionWatcher(std::shared_ptr<Client> client, const std::string& alias,
                                         std::function<void(int)> callback)
    : Watcher(std::move(client), alias), callback(std::move(callback)) {}

SubscriptionWatcher::~SubscriptionWatcher() {
  // Before the callback goes: an event in progress on another thread may use it.
  run_in_destructor("SubscriptionWatcher", [this] { shutdown(); });
  callback = nullptr;
}

void SubscriptionWatcher::on_event(std::shared_ptr<Dictionary> event) {
  std::string type = event->get<std::string>("type", "");
  if (type != "subscribe" && type != "unsubscribe" && type != "summary") return;
  // Any other event type leaves the count unchanged; a missing subscribers field counts as 0.
  subscribers = event->get<int>("subscribers", 0);
  if (callback) callback(subscribers);
}

}  // namespace kelvra
