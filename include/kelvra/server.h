// The daemon's side of the socket: the listening Server and one
// ClientConnection per accepted client, plus the socket helpers they use.
//
// Server accepts every pending connection on a readable event, registers each
// as a ClientConnection with its loop and leaves the meaning of messages to a
// subclass (Router) through handle_message / handle_connect / handle_disconnect.
//
//   auto router = std::make_shared<Router>(loop, "/tmp/kelvra.sock");
//   loop->add_handler(router);
//   while (true) loop->wait(100);
//
// Locking: none. Everything runs on the thread that runs the loop's wait().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kelvra/buffer.h"
#include "kelvra/loop.h"
#include "kelvra/stream.h"

namespace kelvra {

class ClientConnection;

// Byte counts of one connection, as the statistics table shows them.
struct ConnectionStatistics {
  uint64_t read;     // payload bytes received from the client
  uint64_t written;  // bytes handed to the client's socket, frame headers included
  uint64_t dropped;  // payload bytes dropped from the client's full queue
};

// What a daemon tolerates from its clients. Zero means "no limit" for the
// counts and "never" for the times.
struct ServerOptions {
  // Payload bytes a connection's outgoing queue may hold besides its count
  // limit; beyond it the newest (least urgent) packets are dropped.
  size_t queue_bytes = 64 * 1024 * 1024;
  size_t max_connections = 0;           // open connections in total
  size_t max_connections_per_user = 0;  // open connections of one user id
  // A connection holding an incomplete frame this long is disconnected.
  std::chrono::milliseconds frame_timeout{30000};
  // Lossless back-pressure instead of drops: a connection over its queue
  // budget stops the reading of the connections that feed it, and one that
  // sends nothing of its queue for stall_timeout is disconnected.
  bool block_publishers = false;
  std::chrono::milliseconds stall_timeout{5000};
  // Mode of a Unix socket file; the default lets every local user connect.
  unsigned socket_mode = 0666;
  // When either list is non-empty, only peers whose user id or group id is
  // listed may connect (Unix sockets; TCP peers have no credentials).
  std::vector<int> allowed_users;
  std::vector<int> allowed_groups;
};

// Bound Unix-domain stream socket, or -1 (socket) / -2 (bind; also a path that
// does not fit sun_path, an empty path, or a path a live daemon answers on).
// A leftover socket file nobody answers on is removed first; any other file
// at the path is left alone, so the bind fails.
int create_and_bind(const char* path);
// Bound TCP socket on every IPv4 interface, or -1 (socket), -3
// (SO_REUSEADDR), -2 (bind). Only the low 16 bits of port are used.
int create_and_bind_interface(int port);
// As above on the interface host names: numeric IPv4, "localhost"
// (127.0.0.1), or "" / "0.0.0.0" for every interface. Any other host fails
// with -2 after a "bind" line on stderr.
int create_and_bind_interface(const std::string& host, int port);
// The TCP port written as text: 0 to 65535 in decimal digits only, else -1.
int parse_port(const std::string& text);
// 0 on success, -1 (after perror "fcntl") on failure.
int make_socket_non_blocking(int fd);
// Sets both socket buffer sizes to size bytes; failures are ignored, returns true.
bool configure_socket(int fd, int size);

// The listening socket. Owned through std::shared_ptr; registered with its
// loop by its creator.
class Server : public IOBase {
 public:
  // address: Unix path, or [host]:port for TCP; empty means $KELVRA_SOCKET
  // (even when set to "") or "/tmp/kelvra.sock". Throws std::runtime_error
  // "Unable to listen on socket <address>" after the perror lines when the
  // socket cannot be created, bound, made non-blocking or put to listen.
  Server(std::shared_ptr<IOLoop> loop, const std::string& address, const ServerOptions& options = {});
  // Closes the listening socket; a Unix socket file stays on disk.
  ~Server() override;

  // The listening descriptor; -1 after disconnect().
  int get_file_descriptor() override { return fd; }
  // Accepts pending connections, at most 16 per call so a connect flood
  // cannot starve the loop (the rest come next cycle). false (after perror
  // "accept") only on a failure that leaves the listening socket unusable.
  bool handle_input() override;
  // Flushes the connections whose input is paused and resumes those whose
  // receivers have drained. false while any is paused, so the loop comes back.
  bool handle_output() override;
  // Closes the listening socket once; further calls do nothing. Forgets the
  // paused connections.
  void disconnect() override;

  // Takes connection (which has blockers) out of the loop until they drain:
  // its socket is not read, so its sender feels the back-pressure.
  void pause_input(const std::shared_ptr<ClientConnection>& connection);

  // One complete incoming message of connection; may throw, which
  // disconnects that connection only.
  virtual void handle_message(std::shared_ptr<ClientConnection> connection,
                              std::shared_ptr<Message> message) = 0;
  // Called once per connection, socket still open, before it is closed.
  virtual void handle_disconnect(std::shared_ptr<ClientConnection> connection) = 0;
  // Called right after the connection has been registered with the loop.
  virtual void handle_connect(std::shared_ptr<ClientConnection> connection) = 0;

  const std::shared_ptr<IOLoop>& get_loop() const { return loop; }
  // The address as given to the constructor after the default was applied.
  const std::string& get_address() const { return address; }
  const ServerOptions& get_options() const { return options; }
  // Called by a connection as it closes, so the limits count it out.
  void connection_closed(int user);
  size_t get_connection_count() const { return open_connections; }
  // Packets queued on any connection so far: the work input has caused,
  // which fair input bounds per connection and cycle besides frames.
  uint64_t get_packets_queued() const { return packets_queued; }
  void count_packet() { ++packets_queued; }

 protected:
  std::shared_ptr<IOLoop> loop;
  int fd = -1;

 private:
  // Out of descriptors: accepts and closes one pending client, so it learns
  // at once. false when none was pending or no spare descriptor was held.
  bool shed_connection();
  // Whether the options let this peer in (credentials -1 when unknown).
  bool admits(int user, int group) const;

  ServerOptions options;
  std::string address;
  size_t open_connections = 0;
  std::map<int, size_t> connections_per_user;
  std::vector<std::shared_ptr<ClientConnection>> paused;
  uint64_t packets_queued = 0;
  int spare_fd = -1;  // held open so a full descriptor table can still refuse politely
};

// One accepted client: reads frames, queues packets, reports to its server.
// Owned through std::shared_ptr by the loop, the router and its channels.
class ClientConnection : public IOBase {
 public:
  // fd: an accepted, non-blocking socket, closed only by disconnect().
  // Peer credentials are -1 each when SO_PEERCRED cannot be read.
  ClientConnection(int fd, std::shared_ptr<Server> server);
  // Does not close the socket.
  ~ClientConnection() override;

  // The socket descriptor; keeps its value after disconnect().
  int get_file_descriptor() override { return fd; }
  // Hands every complete message to the server, in order. false when the
  // peer is gone, the stream is malformed or handling a message threw; in
  // the last two cases the connection is already disconnected.
  bool handle_input() override;
  // Flushes the queue; true when nothing is left or the connection is
  // closed for good (so a dead connection does not keep the loop polling).
  bool handle_output() override;
  // Once only: tells the server, then closes the socket (perror "close").
  void disconnect() override;

  // The next complete message, or null (none complete, or disconnected now).
  std::shared_ptr<Message> read();
  // Writes queued packets; true when the queue is empty, false when the
  // socket would block or the connection is (now) disconnected.
  bool write();
  // Queues a packet with priority 0, sent coalesced in the loop's output pass.
  // A full queue (10000) is flushed first; if the socket takes nothing, the
  // newest packet is dropped. A closed connection still queues, never sends.
  void send(std::shared_ptr<Message> message);

  bool is_connected() const { return connected; }
  std::string get_name() const { return name; }
  void set_name(const std::string& value) { name = value; }
  int get_process() const { return process; }
  int get_user() const { return user; }
  int get_group() const { return group; }
  ConnectionStatistics get_statistics() const;
  const std::shared_ptr<Server>& get_server() const { return server; }

  // Over its queue budget: the connections feeding it should pause.
  bool is_over_budget() const;
  // Back well under its budget: connections paused for it may go on.
  bool is_drained() const;
  // Pauses this connection's input until subscriber drains.
  void block_on(const std::shared_ptr<ClientConnection>& subscriber);
  // Forgets the receivers that drained, closed or went away; true when none is left.
  bool may_resume();
  bool is_input_paused() const { return !blockers.empty(); }
  // For the stall limit: true once the connection has been over its budget
  // without sending any byte for longer than limit.
  bool is_stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);

  // Identifiers of the channels this connection subscribes to or watches,
  // kept by the channels, so a hang-up visits only these.
  std::set<int>& get_memberships() { return memberships; }

  // Input already read but not served because of the per-cycle budget.
  bool has_pending_input() override { return input_pending && connected; }
  // How long the connection has held an incomplete frame, 0 when it holds none.
  std::chrono::milliseconds partial_frame_age(std::chrono::steady_clock::time_point now) const;

  // Orders connections by descriptor, as the router's client set needs.
  static bool comparator(const std::shared_ptr<ClientConnection>& a,
                         const std::shared_ptr<ClientConnection>& b);

  static constexpr size_t QUEUE_LIMIT = 10000;
  // What one connection may make the daemon do per loop cycle, so a client
  // streaming commands or data cannot keep the others waiting.
  static constexpr int INPUT_FRAMES_PER_CYCLE = 64;
  static constexpr size_t INPUT_BYTES_PER_CYCLE = 256 * 1024;
  // Packets its frames may fan out to per cycle (a command toggling a
  // channel with many watchers costs one packet per watcher).
  static constexpr uint64_t OUTPUT_PACKETS_PER_CYCLE = 8192;

 private:
  // Notes when an incomplete frame began (or that none is held).
  void track_partial_frame();

  int fd;
  std::string name;
  StreamReader reader;
  StreamWriter writer;
  bool connected = true;
  bool stalled = false;  // a flush of the full queue made no room this cycle
  bool input_pending = false;
  std::chrono::steady_clock::time_point partial_since{};  // epoch: no partial frame
  std::set<int> memberships;
  size_t budget;  // queue bytes beyond which the connection counts as slow
  std::vector<std::weak_ptr<ClientConnection>> blockers;
  uint64_t stall_written = 0;
  std::chrono::steady_clock::time_point stall_since{};
  int process = -1;
  int user = -1;
  int group = -1;
  std::shared_ptr<Server> server;
};

}  // namespace kelvra
