// The client connection: one process's socket to the routing daemon.
//
// Channel 0 carries commands, each answered by a reply with the same "key",
// and channel events for watchers; every other channel carries published
// payloads, handed to the data callback handles registered for it.
//
//   auto loop = std::make_shared<IOLoop>();
//   auto client = connect("", "camera", loop);   // KELVRA_SOCKET or /tmp/kelvra.sock
//   auto handle = create_data_callback([](std::shared_ptr<Message> m) { ... });
//   client->subscribe(3, handle);
//   while (loop->wait(100)) {}
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "kelvra/buffer.h"
#include "kelvra/dictionary.h"
#include "kelvra/loop.h"
#include "kelvra/stream.h"

namespace kelvra {

// Registered and unregistered by pointer identity, never by comparing the
// functions; delivery to the handles of one channel follows pointer order.
using DataCallback = std::shared_ptr<std::function<void(std::shared_ptr<Message>)>>;
using WatchCallback = std::shared_ptr<std::function<void(std::shared_ptr<Dictionary>)>>;
// (command, reply); the result is not used: a reply always completes its command.
using ReplyCallback = std::function<bool(std::shared_ptr<Dictionary>, std::shared_ptr<Dictionary>)>;
using LookupCallback = std::function<void(std::shared_ptr<Dictionary>)>;

// Every call yields a new, distinct handle around a copy of f.
template <typename F>
DataCallback create_data_callback(F&& f) {
  return std::make_shared<std::function<void(std::shared_ptr<Message>)>>(std::forward<F>(f));
}
template <typename F>
WatchCallback create_watch_callback(F&& f) {
  return std::make_shared<std::function<void(std::shared_ptr<Dictionary>)>>(std::forward<F>(f));
}

// A connection that could not be made. what() is the plain text ("Unable to
// connect to socket PATH", ...); the address tried and the system error
// (errno, 0 when no system call failed) are kept beside it.
class ConnectionFailure : public std::runtime_error {
 public:
  ConnectionFailure(const std::string& text, std::string address, int error)
      : std::runtime_error(text), address(std::move(address)), error(error) {}
  const std::string& get_address() const { return address; }
  int get_error() const { return error; }

 private:
  std::string address;
  int error;
};

// Locking: the public sending and command operations take the IOBase mutex;
// callbacks and observers always run without it (observers are told after the
// outermost operation has unlocked), callbacks on the thread that runs the
// loop. Any thread may send; a send that leaves output queued wakes the loop.
// Overflow: the send queue holds 5000 packets and drops the least urgent.
// Bursts: a send to an idle connection is written at once. With coalescing
// switched on (set_coalescing), it still is when the connection either wrote
// nothing for 50 us or the daemon has read all it was sent; sends that follow
// faster, while the daemon is behind, are held and leave together in one
// system call: at the 64th packet or 64 KiB, at a send 50 us after the first
// held one, at flush(), at disconnect(), or at the loop's next output pass,
// whichever comes first. Commands are never held.
class Client : public IOBase {
 public:
  // Connects at once. An empty address means KELVRA_SOCKET (when set, even
  // empty) else "/tmp/kelvra.sock"; "host:port" selects TCP, where host is a
  // numeric IPv4 address or "localhost". Throws ConnectionFailure "Unable to
  // create socket", "Unable to connect to host " + host or "Unable to connect
  // to socket " + path (also for paths too long for a Unix socket address).
  // A non-empty name is sent to the daemon as the first command (key 0).
  Client(const std::string& name, const std::string& address);
  // With reconnect, a connection lost after construction is retried from
  // inside the loop's wait (first after 50 ms, the delay doubling up to 2 s,
  // never blocking), and on success every live Publisher, Subscriber and
  // Watcher of this client redoes its lookup (and subscription or watch):
  // channel identifiers may differ after a daemon restart. Subscriptions and
  // watches made directly with subscribe()/watch() are not restored. The
  // client then shows the loop a private epoll descriptor, not its socket.
  Client(const std::string& name, const std::string& address, bool reconnect);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // true from construction until disconnect(); never true again.
  bool is_connected() const { return connected; }
  // The socket, also after disconnect (the loop finds the handler by it).
  int get_file_descriptor() override { return fd; }
  // Packets waiting in the send queue, not counting the one being written.
  int get_queue_size() const;
  // Packets the full send queue has dropped (each told to its callback with
  // status 1), whether refused at once or pushed out by a more urgent one.
  uint64_t get_dropped() const { return dropped; }

  // Reads every complete packet and dispatches it; disconnects on a read
  // error. Returns is_connected(). Exceptions from callbacks propagate.
  bool handle_input() override;
  // Writes what the socket takes; disconnects on a write error. false while
  // output remains. A disconnected client writes nothing and returns true.
  bool handle_output() override;
  // Closes the socket once; tables stay, nothing new is sent, no
  // reconnection. Packets held for a burst first get one write of what the
  // socket takes, as their sends would have done.
  // Safe from any thread, also while the loop reads: reads happen under the
  // same lock.
  void disconnect() override;
  // Whether a callback threw while packets read from the socket may remain.
  bool has_pending_input() override { return input_unhandled; }

  // Runs once, on the loop's thread inside wait, each time the connection
  // ends for any reason but disconnect() (a plain client is then removed from
  // its loop; a reconnecting one starts retrying). Sends and commands return
  // false from then on, until a reconnection.
  void set_on_disconnect(std::function<void()> callback);
  // Runs after each reconnection, once the endpoints' lookups are sent.
  void set_on_reconnect(std::function<void()> callback);
  // Endpoints register what to redo after a reconnection; held weakly, so a
  // hook lives exactly as long as its owner keeps it.
  using RestoreHook = std::shared_ptr<std::function<void()>>;
  void add_restore_hook(const RestoreHook& hook);

  // Queues [channel][message] without copying the message; callback gets
  // status 0 once written or 1 if the full queue dropped it. false when the
  // packet itself was not queued: disconnected (callback never called), or
  // the full queue dropped it at once (callback already called with 1). A
  // less urgent packet pushed out instead counts in get_dropped() only.
  bool send(int channel, std::shared_ptr<Message> message, SendCallback callback, int priority);
  // Off by default: every send to an idle connection is written at once.
  // On, bursts of sends are written together (see the class comment), which
  // a publisher of many small messages pays for in system calls and daemon
  // wake-ups; held packets then wait for a later send, flush(), disconnect()
  // or the loop.
  void set_coalescing(bool on);
  bool is_coalescing() const { return coalescing; }
  // As send, for a packet that already begins with its 4-byte channel
  // identifier (native byte order), so it can be one block.
  bool send_packet(int channel, std::shared_ptr<Message> packet, SendCallback callback, int priority);
  // Writes what the socket takes now, held packets included, as the loop's
  // output pass would. true when nothing is left to write (also when
  // disconnected); a write error ends the connection as in handle_output.
  bool flush();
  // Sets "key" in command to the next key (0, 1, ...) and sends it; callback
  // (may be empty) runs once with the reply carrying that key. false, and
  // the callback never runs, when the command could not be queued.
  bool send_command(std::shared_ptr<Dictionary> command, ReplyCallback callback);
  // Sends a lookup (code 5) of alias, replaced once through the KELVRA_MAP
  // alias table; callback receives the reply and must not be empty.
  void lookup_channel(const std::string& alias, const std::string& type, LookupCallback callback,
                      bool create);
  // Adds handle for channel; the first handle of a channel sends the
  // subscribe command. false if the handle was already registered, or the
  // client is disconnected (nothing registered).
  bool subscribe(int channel, DataCallback handle);
  // Removes handle; the last one sends the unsubscribe command. false (and
  // nothing sent) if the handle was not registered; false also when
  // disconnected, though the handle is removed all the same.
  bool unsubscribe(int channel, DataCallback handle);
  // As subscribe/unsubscribe, for channel events (commands 3 and 4).
  bool watch(int channel, WatchCallback handle);
  bool unwatch(int channel, WatchCallback handle);

  // Internal: dispatches one packet (payload without its channel identifier).
  void handle_message(int channel, std::shared_ptr<Message> message);
  // Internal: fills the alias table from KELVRA_MAP ("a=b;c=d"; entries
  // without '=' are skipped, a later key wins, nothing is trimmed).
  void initialize_common();

  // The alias table, for inspection.
  const std::map<std::string, std::string>& get_aliases() const { return aliases; }

 private:
  // Handles of one channel, with an immutable snapshot that delivery copies
  // by pointer so a callback may subscribe or unsubscribe while it runs.
  template <typename Handle>
  struct Registration {
    std::set<Handle> handles;
    std::shared_ptr<const std::vector<Handle>> snapshot;
  };
  using Pending = std::pair<std::shared_ptr<Dictionary>, ReplyCallback>;

  // The daemon's address, resolved once so reconnections reach the same place.
  struct Address {
    explicit Address(const std::string& address);  // throws the connect errors for bad addresses
    int connect_now() const;                        // blocking; throws
    // Non-blocking; -1 on failure, else the socket (connect still running
    // when in_progress).
    int start_connect(bool& in_progress) const;
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    std::string host, path;
  };
  enum class Link { up, waiting, connecting, closed };

  void send_name();
  // The connection ended other than by disconnect(): tells on_disconnect.
  void connection_lost();
  // Reconnection steps, all under the lock; finish_restore runs the hooks and
  // on_reconnect without it.
  void advance_reconnection();
  void retry_later();
  void established();
  void finish_restore();
  // The mutex, counting nested holds: the outermost release tells the
  // observers about output queued under it once nothing is locked any more.
  class Locked;

  template <typename Handle>
  bool add_handle(std::map<int, Registration<Handle>>& table, int channel, Handle handle, int code);
  template <typename Handle>
  bool remove_handle(std::map<int, Registration<Handle>>& table, int channel, Handle handle, int code);

  int fd = -1;    // what the loop sees: the socket, or the private epoll set
  int sock = -1;  // the current socket, -1 while there is none
  int poller = -1;
  int timer = -1;
  std::string name;
  Address target;
  Link link = Link::closed;
  long delay_ms = 0;
  bool restored = false;
  std::function<void()> on_disconnect;
  std::function<void()> on_reconnect;
  std::vector<std::weak_ptr<std::function<void()>>> restore_hooks;
  std::atomic<bool> connected{false};
  std::unique_ptr<StreamWriter> writer;
  std::unique_ptr<StreamReader> reader;
  int command_counter = 0;
  std::atomic<uint64_t> dropped{0};
  std::map<int, Pending> pending;
  std::map<int, Registration<DataCallback>> subscriptions;
  std::map<int, Registration<WatchCallback>> watches;
  std::map<std::string, std::string> aliases;
  int lock_depth = 0;
  bool output_queued = false;
  // Burst coalescing (see the class comment): when the socket was last
  // written, and the packets held since hold_start.
  std::chrono::steady_clock::time_point last_write{};
  std::chrono::steady_clock::time_point hold_start{};
  size_t held_packets = 0;
  size_t held_bytes = 0;
  std::atomic<bool> coalescing{false};
  bool input_unhandled = false;
};

// Creates a client and registers it with loop; construction errors propagate.
std::shared_ptr<Client> connect(const std::string& address, const std::string& name,
                                std::shared_ptr<IOLoop> loop);

// Why an endpoint's lookup failed, readable from any thread: the reply's
// "error" text, or "Unable to find channel" when that is empty. Empty while
// no lookup has failed.
class LookupError {
 public:
  void set(const Dictionary& reply);
  void clear();
  std::string get() const;

 private:
  mutable std::mutex mutex;
  std::string text;
};

// A view of message from offset on; views of views collapse into one level.
// Throws EndOfBufferException when offset is beyond the message.
std::shared_ptr<Message> message_tail(const std::shared_ptr<Message>& message, size_t offset);

}  // namespace kelvra
