// The routing daemon: the channel table, the control protocol on channel 0,
// fan-out of published packets, and the daemon's run loop.
//
// Router is the Server that owns every Channel. It reads the 4-byte channel id
// at the front of each packet; channel 0 carries packed Dictionary commands,
// any other existing id is forwarded, unchanged and uncopied, to the
// channel's subscribers. Channels live until the daemon ends; their number,
// and the length of every name, is capped.
//
//   kelvra::router("/tmp/kelvra.sock", true);            // blocks, throws to end
//   kelvra::run_router(address, false, {release, reacquire, check});
//
// Locking: none. Router and Channel are used only from the loop's thread.
// Overflow: each connection's queue (10000 packets, 64 MiB by default) drops
// the newest packet, or, by option, the slow subscriber is disconnected.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelvra/buffer.h"
#include "kelvra/dictionary.h"
#include "kelvra/server.h"

namespace kelvra {

// What a slow subscriber (one whose queue is over its budget) costs it.
enum class SlowSubscriberPolicy {
  DROP,        // the newest packets beyond the budget are dropped
  DISCONNECT,  // the subscriber is disconnected
  BLOCK,       // its publishers are not read until it drains (lossless)
};

// The daemon's options: the server's limits plus the router's.
struct DaemonOptions : ServerOptions {
  size_t max_channels = 100000;  // 0: no limit
  SlowSubscriberPolicy slow_subscriber = SlowSubscriberPolicy::DROP;
};

// Longest channel, type or connection name the daemon keeps.
constexpr size_t MAX_NAME_LENGTH = 4096;

// One channel's identifier, type and member connections.
class Channel {
 public:
  // Of owner only its credentials are kept: a departed creator must not
  // keep its whole connection alive for the channel's lifetime.
  Channel(int identifier, std::shared_ptr<ClientConnection> owner, const std::string& type,
          SlowSubscriberPolicy policy = SlowSubscriberPolicy::DROP);

  int get_identifier() const { return identifier; }
  std::string get_type() const { return type; }
  // false, changing nothing, once the type is non-empty; else stores type
  // (which may be empty) and returns true.
  bool set_type(const std::string& value);

  bool is_subscribed(const std::shared_ptr<ClientConnection>& connection) const;
  bool is_watching(const std::shared_ptr<ClientConnection>& connection) const;
  size_t get_subscriber_count() const { return subscribers.size(); }

  // Each returns true when the set changed. subscribe and unsubscribe send a
  // "subscribe"/"unsubscribe" event with the new count to every watcher;
  // watch sends a "summary" event to the new watcher only.
  bool subscribe(const std::shared_ptr<ClientConnection>& connection);
  bool unsubscribe(const std::shared_ptr<ClientConnection>& connection);
  bool watch(const std::shared_ptr<ClientConnection>& connection);
  bool unwatch(const std::shared_ptr<ClientConnection>& connection);

  // Queues one packet (channel id + message, built once, shared) on every
  // connected subscriber, the sender included; subscribers found closed are
  // unsubscribed afterwards. Always true.
  bool publish(const std::shared_ptr<ClientConnection>& sender, std::shared_ptr<Message> message);
  // As publish, for a packet that already starts with this channel's id (a
  // received frame): queues that very packet on every subscriber.
  bool forward(const std::shared_ptr<ClientConnection>& sender, const std::shared_ptr<Message>& packet);

 private:
  void notify_watchers(const char* kind);

  using Members = std::set<std::shared_ptr<ClientConnection>>;  // by pointer value
  void join(const std::shared_ptr<ClientConnection>& connection);
  void leave(const std::shared_ptr<ClientConnection>& connection);

  struct Owner {
    int process = -1;
    int user = -1;
    int group = -1;
  };
  int identifier;
  std::string type;
  Owner owner;
  SlowSubscriberPolicy policy;
  Members subscribers;
  Members watchers;
  std::shared_ptr<Buffer> prefix;  // the 4 id bytes, shared by every packet of the channel
};

// Queues the packet (channel id, then message; no bytes copied) on connection.
void send(const std::shared_ptr<ClientConnection>& connection, int channel, std::shared_ptr<Message> message);

// A new Dictionary holding "code" = code.
std::shared_ptr<Dictionary> generate_command(int code);
// {"code": 0, "key": key}; key is stored as an int (truncated to 32 bits).
std::shared_ptr<Dictionary> generate_confirm_command(long key);
// {"code": -1, "error": message, "key": key}.
std::shared_ptr<Dictionary> generate_error_command(long key, const std::string& message);

// The channel listing command, an addition to the control protocol kept far
// from its codes (daemons that lack it answer "Message unhandled"). Its
// result ("code" -2) holds "count" and per channel i "name.i", "channel.i",
// "type.i" and "subscribers.i", in name order.
constexpr int LIST_CHANNELS = 1000;
struct ListedChannel {
  std::string name;
  int identifier;
  std::string type;
  int subscribers;
};
// The channels of a listing result.
std::vector<ListedChannel> read_channel_list(const Dictionary& result);

// Truncating binary units without a blank: "1023b", "1kb", "5Mb", "2048Gb".
std::string format_bytes(uint64_t count);

class Router : public Server {
 public:
  // Throws std::runtime_error when the listening socket cannot be set up.
  Router(std::shared_ptr<IOLoop> loop, const std::string& address, const DaemonOptions& options = {});

  // The channel called name; a new one (next id, this owner and type) only
  // when the name is unknown, otherwise owner and type are ignored. Null when
  // a new one would exceed the channel limit.
  std::shared_ptr<Channel> create_channel(const std::string& name,
                                          std::shared_ptr<ClientConnection> owner,
                                          const std::string& type);
  // The channel with this identifier, or null (also for 0 and negatives).
  std::shared_ptr<Channel> get_channel(int identifier) const;
  // The connected client on descriptor fd, or null. Linear in the clients.
  std::shared_ptr<ClientConnection> find(int fd) const;
  size_t get_client_count() const { return clients.size(); }

  // Throws EndOfBufferException for a packet shorter than 4 bytes or a
  // command cut short, std::length_error for a negative string length;
  // the connection then disconnects itself. Unknown channel ids are dropped.
  void handle_message(std::shared_ptr<ClientConnection> connection,
                      std::shared_ptr<Message> message) override;
  // Drops every membership of the connection (watchers get "unsubscribe"
  // events), in ascending channel order, then forgets the connection. Visits
  // only the connection's own channels.
  void handle_disconnect(std::shared_ptr<ClientConnection> connection) override;
  void handle_connect(std::shared_ptr<ClientConnection> connection) override;

  // The reply to one control command, or null when it carries no "key".
  std::shared_ptr<Dictionary> handle_command(std::shared_ptr<ClientConnection> connection,
                                             std::shared_ptr<Dictionary> command);

  // The client table on stdout, every line flushed.
  void print_statistics() const;
  // Disconnects (and takes out of the loop) every connection that has held
  // an incomplete frame longer than the frame timeout and, when publishers
  // block, every subscriber that sent nothing of its full queue for the
  // stall timeout. Run between waits.
  void enforce_time_limits();

  // Where connects, disconnects and queue drops are logged, one line each
  // (null, the default: nowhere). log_drops reports the clients whose drop
  // count grew since its last call.
  void set_log(FILE* stream);
  void log_drops();
  // The reply to the channel listing command: every channel's name, id,
  // type and subscriber count.
  std::shared_ptr<Dictionary> list_channels(int key) const;

  // Disconnects every client and the listening socket, forgets all channels
  // and lets go of the loop, breaking the ownership cycles through the
  // connections and the loop. Idempotent; the router accepts nothing after.
  void shutdown();

 private:
  std::shared_ptr<Channel> find_channel(const std::string& name) const;
  void log_connection(const std::shared_ptr<ClientConnection>& connection, const char* what) const;

  DaemonOptions options;
  int next_identifier = 1;
  std::map<std::string, int> names;
  std::vector<std::shared_ptr<Channel>> channels;  // indexed by identifier; ids are dense
  std::set<std::shared_ptr<ClientConnection>, decltype(&ClientConnection::comparator)> clients{
      &ClientConnection::comparator};
  FILE* log = nullptr;
  std::map<const ClientConnection*, uint64_t> dropped_seen;
};

// What the daemon needs from its host. release/reacquire bracket every wait
// (e.g. the Python interpreter lock); check runs after every 100 ms slice and
// ends the daemon by throwing. Empty functions are skipped.
struct DaemonHooks {
  std::function<void()> release;
  std::function<void()> reacquire;
  std::function<void()> check;
  // Called once the daemon listens, before its first wait.
  std::function<void()> started;
  // Slices between statistics tables with verbose (the first table comes
  // after one more); 50 gives about every 5 s.
  int statistics_every = 50;
};

// Runs a daemon on address until a hook or the loop throws; the exception
// leaves this function after every socket has been closed. Raises the soft
// descriptor limit to the hard one first. verbose prints the statistics
// table about every 5 s.
void run_router(const std::string& address, bool verbose, const DaemonHooks& hooks,
                const DaemonOptions& options = {});
// run_router without hooks: returns only by an exception.
void router(const std::string& address, bool verbose);

}  // namespace kelvra
