#include "kelvra/watcher.h"

#include <stdexcept>

namespace kelvra {

Watcher::Watcher(std::shared_ptr<Client> client, const std::string& alias)
    : client(std::move(client)), anchor(std::make_shared<Anchor>(Anchor{this})) {
  if (!this->client) throw std::invalid_argument("Watcher needs a client");
  std::weak_ptr<Anchor> weak = anchor;
  watch_handle = create_watch_callback([weak](std::shared_ptr<Dictionary> event) {
    if (auto alive = weak.lock()) alive->self->on_event(std::move(event));
  });
  look_up(alias);
  restore_hook = std::make_shared<std::function<void()>>([weak, alias] {
    auto alive = weak.lock();
    if (!alive) return;
    alive->self->channel = -1;
    alive->self->error.clear();
    alive->self->look_up(alias);
  });
  this->client->add_restore_hook(restore_hook);
}

void Watcher::look_up(const std::string& alias) {
  std::weak_ptr<Anchor> weak = anchor;
  client->lookup_channel(
      alias, "",
      [weak](std::shared_ptr<Dictionary> reply) {
        if (auto alive = weak.lock()) alive->self->lookup_callback(std::move(reply));
      },
      true);
}

Watcher::~Watcher() {
  anchor.reset();
  unwatch();
}

bool Watcher::watch() {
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

SubscriptionWatcher::~SubscriptionWatcher() { callback = nullptr; }

void SubscriptionWatcher::on_event(std::shared_ptr<Dictionary> event) {
  std::string type = event->get<std::string>("type", "");
  if (type != "subscribe" && type != "unsubscribe" && type != "summary") return;
  subscribers = event->get<int>("subscribers", 0);
  if (callback) callback(subscribers);
}

}  // namespace kelvra
