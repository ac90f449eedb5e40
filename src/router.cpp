/*
 * Routes framed packets between client connections. Every frame starts with an int channel id. A
 * non-zero id is forwarded unchanged to that Channel's subscribers, and id 0 carries a packed
 * Dictionary command that handle_command answers on channel 0. Router keeps channels in a vector
 * indexed by identifier, with slot 0 left empty, plus a name-to-identifier map. Each Channel keeps
 * subscriber and watcher sets and mirrors them into the connection's own membership set, which
 * lets handle_disconnect leave everything the connection joined. Watchers get event dictionaries
 * on channel 0 when the subscriber count changes, and Router also logs statistics, enforces time
 * limits and tears everything down in shutdown.
 */
#include "kelvra/router.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "kelvra/codec.h"

namespace kelvra {

namespace {

// Channel 0 carries control dictionaries both ways: commands come in on it, and replies and
// watcher events go out on it.
constexpr int CONTROL_CHANNEL = 0;

// These travel as the "code" entry of a dictionary. Zero and negative codes mark what the router
// sends back (confirm, error, result, event), and positive codes are the requests handle_command
// dispatches on.
enum Code {
  CONFIRM = 0,
  ERROR = -1,
  RESULT = -2,
  EVENT = -3,
  SUBSCRIBE = 1,
  UNSUBSCRIBE = 2,
  WATCH = 3,
  UNWATCH = 4,
  LOOKUP = 5,
  SUBSCRIBE_BY_NAME = 6,
  CREATE = 7,
  NAME = 9,
  QUERY = 10,
  LIST = LIST_CHANNELS,
};

// Builds the dictionary watchers receive: code EVENT, the channel id, the current subscriber count
// narrowed to int, and a kind such as "subscribe", "unsubscribe" or "summary".
std::shared_ptr<Dictionary> channel_event(int identifier, size_t subscribers, const char* kind) {
  auto event = generate_command(EVENT);
  event->set<int>("channel", identifier);
  event->set<int>("subscribers", static_cast<int>(subscribers));
  event->set<std::string>("type", kind);
  return event;
}

// Left-pads with spaces up to width, so "IN" at width 8 gets six spaces. Text already at least
// width long comes back unchanged, so a long name widens its row instead of being cut.
std::string right_aligned(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

// Joins the int prefix and the payload into one MultiBufferMessage, so the connection queues
// [channel][payload] as a single packet.
void send(const std::shared_ptr<ClientConnection>& connection, int channel, std::shared_ptr<Message> message) {
  auto prefix = std::make_shared<PrimitiveBuffer<int>>(channel);
  connection->send(std::make_shared<MultiBufferMessage>(
      any_container<std::shared_ptr<Buffer>>{prefix, std::move(message)}));
}

// Every command and reply starts as a dictionary holding only its code; callers then add the key
// and any other fields.
std::shared_ptr<Dictionary> generate_command(int code) {
  auto command = std::make_shared<Dictionary>();
  command->set<int>("code", code);
  return command;
}

// Echoes the request's key, narrowed from long to int, so the reply pairs with its request.
std::shared_ptr<Dictionary> generate_confirm_command(long key) {
  auto reply = generate_command(CONFIRM);
  reply->set<int>("key", static_cast<int>(key));
  return reply;
}

std::shared_ptr<Dictionary> generate_error_command(long key, const std::string& message) {
  auto reply = generate_command(ERROR);
  reply->set<std::string>("error", message);
  reply->set<int>("key", static_cast<int>(key));
  return reply;
}

// Whole units by integer division, rounding down: 1023 gives "1023b", 1536 gives "1kb" and 5242880
// gives "5Mb". Anything from 1024 Mb upward is shown in Gb with no larger unit.
std::string format_bytes(uint64_t count) {
  if (count < 1024) return std::to_string(count) + "b";
  if (count / 1024 < 1024) return std::to_string(count / 1024) + "kb";
  if (count / 1048576 < 1024) return std::to_string(count / 1048576) + "Mb";
  return std::to_string(count / 1073741824) + "Gb";
}

// ---------------------------------------------------------------- Channel

Channel::Channel(int identifier, std::shared_ptr<ClientConnection> creator, const std::string& type,
                 SlowSubscriberPolicy policy)
    : identifier(identifier),
      type(type),
      policy(policy),
      prefix(std::make_shared<PrimitiveBuffer<int>>(identifier)) {
  // The owner is recorded only when a creating connection is given; otherwise owner keeps its
  // default value.
  if (creator) owner = Owner{creator->get_process(), creator->get_user(), creator->get_group()};
}

// Mirrors membership into the connection so that handle_disconnect can find every channel to leave
// without scanning all of them.
void Channel::join(const std::shared_ptr<ClientConnection>& connection) {
  connection->get_memberships().insert(identifier);
}

// Called after erasing from one set. The id stays in the connection's set while the connection is
// still a subscriber or a watcher, so dropping one role keeps the other.
void Channel::leave(const std::shared_ptr<ClientConnection>& connection) {
  if (!is_subscribed(connection) && !is_watching(connection)) connection->get_memberships().erase(identifier);
}

// The type can be set once. A channel with a non-empty type refuses any new value, and setting an
// empty value leaves it untyped.
bool Channel::set_type(const std::string& value) {
  if (!type.empty()) return false;
  type = value;
  return true;
}

bool Channel::is_subscribed(const std::shared_ptr<ClientConnection>& connection) const {
  return subscribers.count(connection) != 0;
}

bool Channel::is_watching(const std::shared_ptr<ClientConnection>& connection) const {
  return watchers.count(connection) != 0;
}

// Does nothing without watchers, so an event is packed only when someone will receive it. The
// count it reports is taken after the change.
void Channel::notify_watchers(const char* kind) {
  if (watchers.empty()) return;
  // One packet for every watcher, as for published data.
  auto event = Message::pack(*channel_event(identifier, subscribers.size(), kind));
  auto control = std::make_shared<PrimitiveBuffer<int>>(CONTROL_CHANNEL);
  auto packet = std::make_shared<MultiBufferMessage>(any_container<std::shared_ptr<Buffer>>{control, event});
  for (const auto& watcher : watchers) watcher->send(packet);
}

// A duplicate subscribe returns false and sends no event. A successful one joins the channel and
// tells watchers the new count.
bool Channel::subscribe(const std::shared_ptr<ClientConnection>& connection) {
  if (!subscribers.insert(connection).second) return false;
  join(connection);
  notify_watchers("subscribe");
  return true;
}

bool Channel::unsubscribe(const std::shared_ptr<ClientConnection>& connection) {
  if (subscribers.erase(connection) == 0) return false;
  leave(connection);
  notify_watchers("unsubscribe");
  return true;
}

// A new watcher at once gets a "summary" event with the present count, sent only to it. Later
// changes go to all watchers through notify_watchers.
bool Channel::watch(const std::shared_ptr<ClientConnection>& connection) {
  if (!watchers.insert(connection).second) return false;
  join(connection);
  send(connection, CONTROL_CHANNEL, Message::pack(*channel_event(identifier, subscribers.size(), "summary")));
  return true;
}

// No event is sent, and the membership entry is dropped only if the connection is not also
// subscribed.
bool Channel::unwatch(const std::shared_ptr<ClientConnection>& connection) {
  if (watchers.erase(connection) == 0) return false;
  leave(connection);
  return true;
}

// An empty subscriber set returns before any packet is built. The id prefix is the buffer the
// constructor made, shared by every publish on this channel.
bool Channel::publish(const std::shared_ptr<ClientConnection>& sender, std::shared_ptr<Message> message) {
  if (subscribers.empty()) return true;
  return forward(sender, std::make_shared<MultiBufferMessage>(
                             any_container<std::shared_ptr<Buffer>>{prefix, std::move(message)}));
}

// Always returns true; subscribers that are closed or slow are dealt with after the walk.
bool Channel::forward(const std::shared_ptr<ClientConnection>& sender, const std::shared_ptr<Message>& packet) {
  // One packet for every subscriber: fan-out costs a reference count each.
  std::vector<std::shared_ptr<ClientConnection>> closed;
  // Under DISCONNECT, this collects subscribers whose dropped counter moved during this very send.
  std::vector<std::shared_ptr<ClientConnection>> slow;
  for (const auto& subscriber : subscribers) {
    // Closed subscribers are only collected here: unsubscribe erases from the set being iterated,
    // so it runs after the loop.
    if (!subscriber->is_connected()) {
      closed.push_back(subscriber);
    } else if (policy == SlowSubscriberPolicy::BLOCK) {
      subscriber->send(packet);
      // Under BLOCK, a sender that fills a subscriber past its budget is told to block on it.
      // There is no blocking with a null sender or when a client is its own subscriber.
      if (sender && subscriber != sender && subscriber->is_over_budget()) sender->block_on(subscriber);
    } else if (policy == SlowSubscriberPolicy::DISCONNECT) {
      const uint64_t dropped = subscriber->get_statistics().dropped;
      subscriber->send(packet);
      if (subscriber->get_statistics().dropped != dropped) slow.push_back(subscriber);
    } else {
      // Any other policy just queues the packet.
      subscriber->send(packet);
    }
  }
  for (const auto& subscriber : closed) unsubscribe(subscriber);
  // Cut after the walk: a hang-up changes this channel's member sets.
  for (const auto& subscriber : slow) {
    fprintf(stderr, "kelvra-router: disconnected slow subscriber %d of channel %d\n",
            subscriber->get_file_descriptor(), identifier);
    subscriber->disconnect();
    subscriber->get_server()->get_loop()->remove_handler(subscriber);
  }
  return true;
}

// ---------------------------------------------------------------- Router

namespace {

// block_publishers is on exactly when the slow-subscriber policy is BLOCK; every other field is
// taken from options as they are.
ServerOptions server_options(const DaemonOptions& options) {
  ServerOptions result = options;
  result.block_publishers = options.slow_subscriber == SlowSubscriberPolicy::BLOCK;
  return result;
}

}  // namespace

Router::Router(std::shared_ptr<IOLoop> loop, const std::string& address, const DaemonOptions& options)
    : Server(std::move(loop), address, server_options(options)), options(options) {
  channels.emplace_back();  // identifier 0 is the control channel, never a Channel
}

std::shared_ptr<Channel> Router::create_channel(const std::string& name,
                                                std::shared_ptr<ClientConnection> owner,
                                                const std::string& type) {
  // A known name returns the existing channel, whose type and owner stay untouched; the type
  // argument is ignored in that case.
  auto known = names.find(name);
  if (known != names.end()) return channels[known->second];
  // A max_channels of 0 means no limit. size() counts the empty slot 0, so with max_channels 2 the
  // third request sees size 3 and is refused.
  if (options.max_channels != 0 && channels.size() > options.max_channels) return nullptr;
  int identifier = next_identifier++;
  auto channel = std::make_shared<Channel>(identifier, std::move(owner), type, options.slow_subscriber);
  channels.push_back(channel);
  names.emplace(name, identifier);
  return channel;
}

// Zero, negative and out-of-range ids give null, so the control slot is never returned as a
// Channel.
std::shared_ptr<Channel> Router::get_channel(int identifier) const {
  if (identifier <= 0 || static_cast<size_t>(identifier) >= channels.size()) return nullptr;
  return channels[identifier];
}

std::shared_ptr<Channel> Router::find_channel(const std::string& name) const {
  auto known = names.find(name);
  return known == names.end() ? nullptr : channels[known->second];
}

// The walk stops at the first descriptor above fd, so fd is found only when clients iterates in
// ascending descriptor order.
std::shared_ptr<ClientConnection> Router::find(int fd) const {
  for (const auto& client : clients) {
    int descriptor = client->get_file_descriptor();
    if (descriptor < fd) continue;
    if (descriptor == fd) return client;
    break;
  }
  return nullptr;
}

void Router::handle_message(std::shared_ptr<ClientConnection> connection, std::shared_ptr<Message> message) {
  // The hot path: forwarding needs only the id, read straight off the frame.
  int identifier;
  // Reads the raw int at offset 0 in host byte order. A frame shorter than four bytes throws
  // EndOfBufferException.
  if (message->copy_data(0, reinterpret_cast<unsigned char*>(&identifier), sizeof(identifier)) !=
      sizeof(identifier))
    throw EndOfBufferException();
  if (identifier != CONTROL_CHANNEL) {
    // Negative or unknown ids are dropped silently, with no reply to the sender.
    if (identifier < 0 || static_cast<size_t>(identifier) >= channels.size()) return;
    // The frame already is the packet every subscriber gets (this channel's
    // id, then the payload), so it is queued as it came: no bytes copied,
    // nothing allocated.
    channels[identifier]->forward(connection, message);
    return;
  }
  MessageReader reader(std::move(message));
  // Skips the channel id again, then reads the same count-and-pairs layout that unpack<Dictionary>
  // reads.
  reader.read_integer();
  auto command = std::make_shared<Dictionary>();
  int count = reader.read_integer();
  for (int i = 0; i < count; ++i) {
    std::string key = reader.read_string();
    std::string value = reader.read_string();
    command->set<std::string>(key, value);
  }
  // A null reply, given for a command without a key, sends nothing back.
  auto reply = handle_command(connection, command);
  if (reply) send(connection, CONTROL_CHANNEL, Message::pack(*reply));
}

void Router::handle_connect(std::shared_ptr<ClientConnection> connection) {
  clients.insert(connection);
  log_connection(connection, "connected");
}

void Router::handle_disconnect(std::shared_ptr<ClientConnection> connection) {
  // Copied: leaving a channel erases it from the set.
  std::vector<int> joined(connection->get_memberships().begin(), connection->get_memberships().end());
  for (int identifier : joined) {
    auto channel = get_channel(identifier);
    if (!channel) continue;
    // Both calls are made for each id: each returns false when the connection was not in that set,
    // so one membership entry covers both roles.
    channel->unsubscribe(connection);
    channel->unwatch(connection);
  }
  connection->get_memberships().clear();
  clients.erase(connection);
  // dropped_seen is keyed by raw pointer, so the entry is erased to make a later connection at the
  // same address start from zero.
  dropped_seen.erase(connection.get());
  log_connection(connection, "disconnected");
}

// Each limit is off when its value is zero, and stall_timeout applies only under BLOCK. A client
// that breaks both limits is listed once, for the frame.
void Router::enforce_time_limits() {
  if (!loop) return;
  const auto now = std::chrono::steady_clock::now();
  const bool frames = options.frame_timeout.count() > 0;
  const bool stalls = options.slow_subscriber == SlowSubscriberPolicy::BLOCK && options.stall_timeout.count() > 0;
  if (!frames && !stalls) return;
  std::vector<std::pair<std::shared_ptr<ClientConnection>, const char*>> expired;
  for (const auto& client : clients) {
    // A paused connection holds its partial frame because it is not read.
    if (frames && !client->is_input_paused() && client->partial_frame_age(now) > options.frame_timeout)
      expired.emplace_back(client, "incomplete frame held too long");
    else if (stalls && client->is_stalled(now, options.stall_timeout))
      expired.emplace_back(client, "its full queue did not drain");
  }
  // Disconnects happen after the walk over clients, just as forward does its cuts after walking
  // the subscribers.
  for (const auto& [client, reason] : expired) {
    fprintf(stderr, "kelvra-router: disconnected client %d: %s\n", client->get_file_descriptor(), reason);
    client->disconnect();
    loop->remove_handler(client);
  }
}

std::shared_ptr<Dictionary> Router::handle_command(std::shared_ptr<ClientConnection> connection,
                                                   std::shared_ptr<Dictionary> command) {
  // A command without a key is ignored; every other command gets a reply carrying that key.
  if (!command->contains("key")) return nullptr;
  // Key text that is not a number reads as 0.
  int key = command->get<int>("key", 0);
  if (!command->contains("code")) return generate_error_command(key, "Message unhandled");
  int code = command->get<int>("code", 0);
  // The length limit applies to any of these fields and for every code, even where the field holds
  // a number.
  for (const char* field : {"alias", "type", "channel", "name"}) {
    if (command->contains(field) && command->get<std::string>(field, "").size() > MAX_NAME_LENGTH)
      return generate_error_command(key, "Name too long");
  }
  switch (code) {
    case SUBSCRIBE:
    case UNSUBSCRIBE:
    case WATCH:
    case UNWATCH: {
      // A missing channel reads as 0, which get_channel rejects, so the client gets "Channel does
      // not exist".
      auto channel = get_channel(command->get<int>("channel", 0));
      if (!channel) return generate_error_command(key, "Channel does not exist");
      switch (code) {
        case SUBSCRIBE:
          if (!channel->subscribe(connection)) return generate_error_command(key, "Already subscribed");
          break;
        case UNSUBSCRIBE:
          if (!channel->unsubscribe(connection)) return generate_error_command(key, "Not subscribed");
          break;
        case WATCH:
          if (!channel->watch(connection)) return generate_error_command(key, "Already watching");
          break;
        default:
          if (!channel->unwatch(connection)) return generate_error_command(key, "Not watching");
          break;
      }
      return generate_confirm_command(key);
    }
    case LOOKUP: {
      std::string alias = command->get<std::string>("alias", "");
      std::string type = command->get<std::string>("type", "");
      // create defaults to true. Any text other than false, f, no, n, 0 or none, in any letter
      // case, also counts as true.
      bool create = command->get<bool>("create", true);
      if (alias.empty()) return generate_error_command(key, "Channel argument not provided or illegal");
      auto channel = find_channel(alias);
      if (!channel) {
        if (!create) return generate_error_command(key, "Channel does not exist");
        channel = create_channel(alias, connection, type);
        if (!channel) return generate_error_command(key, "Too many channels");
      }
      std::string current = channel->get_type();
      // An empty type on either side matches anything, so an untyped channel takes the first
      // non-empty type a lookup brings.
      if (!type.empty() && !current.empty() && type != current)
        return generate_error_command(key, "Channel type does not match");
      if (current.empty()) channel->set_type(type);
      auto result = generate_command(RESULT);
      result->set<std::string>("alias", alias);
      result->set<std::string>("type", channel->get_type());
      result->set<int>("channel", channel->get_identifier());
      result->set<int>("key", key);
      return result;
    }
    case SUBSCRIBE_BY_NAME: {
      std::string name = command->get<std::string>("channel", "");
      auto channel = find_channel(name);
      if (!channel) return generate_error_command(key, "Channel does not exist");
      if (!channel->subscribe(connection)) return generate_error_command(key, "Already subscribed");
      auto reply = generate_confirm_command(key);
      reply->set<std::string>("alias", name);
      // This reply uses "channel_id" where LOOKUP replies use "channel".
      reply->set<int>("channel_id", channel->get_identifier());
      return reply;
    }
    // CREATE on an existing name is confirmed too, because create_channel returns the existing
    // channel. An empty name is accepted like any other name.
    case CREATE:
      if (!create_channel(command->get<std::string>("channel", ""), connection, command->get<std::string>("type", "")))
        return generate_error_command(key, "Too many channels");
      return generate_confirm_command(key);
    case NAME:
      connection->set_name(command->get<std::string>("name", ""));
      return generate_confirm_command(key);
    case QUERY: {
      // A missing fid reads as -1.
      int fid = command->get<int>("fid", -1);
      auto found = find(fid);
      if (!found) return generate_error_command(key, "Not found");
      auto result = generate_command(RESULT);
      result->set<int>("fid", fid);
      result->set<std::string>("name", found->get_name());
      result->set<int>("key", key);
      return result;
    }
    case LIST:
      return list_channels(key);
    default:
      return generate_error_command(key, "Message unhandled");
  }
}

// Channels named a and b give name.0, channel.0, type.0, subscribers.0, then the same keys ending
// in .1, and count 2. The order follows iteration of the names map.
std::shared_ptr<Dictionary> Router::list_channels(int key) const {
  // Flat keys, since every value is text.
  auto result = generate_command(RESULT);
  int index = 0;
  for (const auto& entry : names) {
    const auto& channel = channels[entry.second];
    std::string suffix = "." + std::to_string(index++);
    result->set<std::string>("name" + suffix, entry.first);
    result->set<int>("channel" + suffix, channel->get_identifier());
    result->set<std::string>("type" + suffix, channel->get_type());
    result->set<int>("subscribers" + suffix, static_cast<int>(channel->get_subscriber_count()));
  }
  result->set<int>("count", index);
  result->set<int>("key", key);
  return result;
}

// Reverses list_channels: it reads count, then each indexed entry, with a missing field falling
// back to "", -1 or 0.
std::vector<ListedChannel> read_channel_list(const Dictionary& result) {
  std::vector<ListedChannel> channels;
  int count = result.get<int>("count", 0);
  for (int i = 0; i < count; ++i) {
    std::string suffix = "." + std::to_string(i);
    channels.push_back({result.get<std::string>("name" + suffix, ""), result.get<int>("channel" + suffix, -1),
                        result.get<std::string>("type" + suffix, ""), result.get<int>("subscribers" + suffix, 0)});
  }
  return channels;
}

void Router::set_log(FILE* stream) { log = stream; }

// The name is shown in parentheses only when one is set, and the flush puts each line out at once.
void Router::log_connection(const std::shared_ptr<ClientConnection>& connection, const char* what) const {
  if (!log) return;
  ConnectionStatistics statistics = connection->get_statistics();
  fprintf(log, "kelvra-router: client %d%s%s%s %s (sent %s, received %s, dropped %s)\n",
          connection->get_file_descriptor(), connection->get_name().empty() ? "" : " (",
          connection->get_name().c_str(), connection->get_name().empty() ? "" : ")", what,
          format_bytes(statistics.read).c_str(), format_bytes(statistics.written).c_str(),
          format_bytes(statistics.dropped).c_str());
  fflush(log);
}

// Logs only the growth since the last call for each client. The first lookup inserts 0, so with
// 1024 seen and 3072 dropped the line reads "2kb from its queue (3kb in all)".
void Router::log_drops() {
  if (!log) return;
  for (const auto& client : clients) {
    uint64_t dropped = client->get_statistics().dropped;
    uint64_t& seen = dropped_seen[client.get()];
    if (dropped == seen) continue;
    fprintf(log, "kelvra-router: client %d%s%s%s dropped %s from its queue (%s in all)\n",
            client->get_file_descriptor(), client->get_name().empty() ? "" : " (", client->get_name().c_str(),
            client->get_name().empty() ? "" : ")", format_bytes(dropped - seen).c_str(),
            format_bytes(dropped).c_str());
    seen = dropped;
  }
  fflush(log);
}

void Router::print_statistics() const {
  printf("%zu clients connected\n", clients.size());
  fflush(stdout);
  // The name column is at least as wide as the "NAME" header, plus two spaces of gap.
  size_t width = 4;
  for (const auto& client : clients) width = std::max(width, client->get_name().size());
  width += 2;
  std::string header = right_aligned("FID", 5) + right_aligned("NAME", width) + right_aligned("OUT", 8) +
                       right_aligned("IN", 8) + right_aligned("DROP", 8) + "\n";
  fwrite(header.data(), 1, header.size(), stdout);
  fflush(stdout);
  for (const auto& client : clients) {
    ConnectionStatistics statistics = client->get_statistics();
    std::string line = right_aligned(std::to_string(client->get_file_descriptor()), 5) +
                       right_aligned(client->get_name(), width) + right_aligned(format_bytes(statistics.read), 8) +
                       right_aligned(format_bytes(statistics.written), 8) +
                       right_aligned(format_bytes(statistics.dropped), 8) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
}

void Router::shutdown() {
  // Copy first: each disconnect erases itself from the client set.
  std::vector<std::shared_ptr<ClientConnection>> connected(clients.begin(), clients.end());
  for (const auto& client : connected) client->disconnect();
  clients.clear();
  // Keeping only the empty control slot makes get_channel and the forward path reject every old
  // id.
  channels.resize(1);
  names.clear();
  disconnect();
  // The loop holds the router as a handler: without this the pair keeps
  // itself, and every connection still registered, alive after the daemon ends.
  loop.reset();
}

}  // namespace kelvra
