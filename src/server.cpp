#include "kelvra/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace kelvra {

namespace {

constexpr int LISTEN_BACKLOG = 128;
constexpr int CONNECTION_BUFFER_SIZE = 1048576;
// Accepts per readable event. A client that connects and hangs up in a tight
// loop would otherwise keep the accept loop busy for good: no hang-up is seen
// meanwhile, so connections (about a megabyte each) pile up by the thousand
// and every other client starves. The listener stays readable, so the rest
// waits one loop cycle, behind the other handlers' events.
constexpr int ACCEPTS_PER_EVENT = 16;

// true when something answers on the socket file at path. A socket file that
// refuses connections is a leftover of a dead daemon and is removed; any
// other kind of file is left for bind to refuse.
bool is_live_socket(const sockaddr_un& address, socklen_t length) {
  struct stat info;
  if (lstat(address.sun_path, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  int result = connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
  int error = errno;
  close(probe);
  // EAGAIN: a live listener whose backlog is full.
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return true;
  if (error == ECONNREFUSED) unlink(address.sun_path);
  return false;
}

int fail_bind(int fd, int error) {
  errno = error;
  perror("bind");
  close(fd);
  return -2;
}

}  // namespace

int create_and_bind(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  size_t n = strlen(path);
  // An empty path would autobind to a hidden abstract name no client can
  // find, and a long one would be cut to a different path.
  if (n == 0) return fail_bind(fd, ENOENT);
  if (n >= sizeof(address.sun_path)) return fail_bind(fd, ENAMETOOLONG);
  memcpy(address.sun_path, path, n);
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  if (is_live_socket(address, length)) return fail_bind(fd, EADDRINUSE);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0) {
    perror("bind");
    close(fd);
    return -2;
  }
  return fd;
}

int create_and_bind_interface(int port) { return create_and_bind_interface(std::string(), port); }

int create_and_bind_interface(const std::string& host, int port) {
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (host.empty() || host == "0.0.0.0") {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (host == "localhost") {
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    fprintf(stderr, "bind: cannot resolve host \"%s\" (numeric IPv4 or localhost only)\n", host.c_str());
    return -2;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    perror("socket");
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    perror("re-usable");
    close(fd);
    return -3;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
    perror("bind");
    close(fd);
    return -2;
  }
  return fd;
}

int parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5) return -1;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : -1;
}

int make_socket_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    perror("fcntl");
    return -1;
  }
  return 0;
}

bool configure_socket(int fd, int size) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return true;
}

Server::Server(std::shared_ptr<IOLoop> loop, const std::string& requested, const ServerOptions& options)
    : loop(std::move(loop)), options(options) {
  address = requested;
  if (address.empty()) {
    const char* variable = getenv("KELVRA_SOCKET");
    address = variable ? variable : "/tmp/kelvra.sock";
  }
  size_t colon = address.find(':');
  if (colon == std::string::npos) {
    fd = create_and_bind(address.c_str());
    if (fd >= 0) chmod(address.c_str(), options.socket_mode & 07777);
  } else {
    int port = static_cast<int>(strtol(address.c_str() + colon + 1, nullptr, 10));
    fd = create_and_bind_interface(address.substr(0, colon), port);
  }
  bool ready = fd >= 0 && make_socket_non_blocking(fd) == 0;
  if (ready && listen(fd, LISTEN_BACKLOG) < 0) {
    perror("listen");
    ready = false;
  }
  if (!ready) {
    if (fd >= 0) close(fd);
    fd = -1;
    throw std::runtime_error("Unable to listen on socket " + address);
  }
  spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Server::~Server() {
  disconnect();
  if (spare_fd >= 0) close(spare_fd);
}

void Server::disconnect() {
  paused.clear();
  if (fd > 0) {
    close(fd);
    fd = -1;
  }
}

void Server::pause_input(const std::shared_ptr<ClientConnection>& connection) {
  if (std::find(paused.begin(), paused.end(), connection) != paused.end()) return;
  paused.push_back(connection);
  // The loop keeps its own reference while it serves the connection.
  loop->remove_handler(connection);
}

bool Server::handle_output() {
  if (paused.empty()) return true;
  // Copied: resuming may disconnect, which may pause or resume others.
  std::vector<std::shared_ptr<ClientConnection>> waiting;
  waiting.swap(paused);
  for (auto& connection : waiting) {
    if (!connection->is_connected()) continue;
    connection->handle_output();  // out of the loop, its own queue still drains
    if (!connection->is_connected()) continue;
    if (!connection->may_resume()) {
      paused.push_back(connection);
      continue;
    }
    try {
      loop->add_handler(connection);
    } catch (const std::exception& failure) {
      fprintf(stderr, "resume: %s\n", failure.what());
      connection->disconnect();
    }
  }
  return paused.empty();
}

bool Server::shed_connection() {
  if (spare_fd < 0) return false;
  close(spare_fd);
  int refused = accept(fd, nullptr, nullptr);
  if (refused >= 0) close(refused);
  spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return refused >= 0;
}

bool Server::admits(int user, int group) const {
  if (options.allowed_users.empty() && options.allowed_groups.empty()) return true;
  const auto& users = options.allowed_users;
  const auto& groups = options.allowed_groups;
  return (user >= 0 && std::find(users.begin(), users.end(), user) != users.end()) ||
         (group >= 0 && std::find(groups.begin(), groups.end(), group) != groups.end());
}

void Server::connection_closed(int user) {
  if (open_connections > 0) --open_connections;
  auto it = connections_per_user.find(user);
  if (it != connections_per_user.end() && --it->second == 0) connections_per_user.erase(it);
}

bool Server::handle_input() {
  auto self = std::static_pointer_cast<Server>(shared_from_this());
  for (int turn = 0; turn < ACCEPTS_PER_EVENT; ++turn) {
    // accept4 makes the socket non-blocking atomically, so a connection can
    // never exist in blocking mode, and keeps it from leaking into children.
    int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return true;
      if (error == EINTR) continue;
      if (error == EMFILE || error == ENFILE) {
        // Out of descriptors (reported even when nobody is pending): refuse
        // the oldest pending client rather than spin on a listener that
        // stays readable, or close the listener for good.
        if (!shed_connection()) return true;
        errno = error;
        perror("accept");
        continue;
      }
      perror("accept");
      switch (error) {
        case ENOBUFS:
        case ENOMEM:
          return true;
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;  // that one client's failure; the listener is fine
        default:
          return false;
      }
    }
    // A refused client is closed at once, like one refused for want of
    // descriptors: it sees the daemon hang up rather than wait.
    struct ucred credentials = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    socklen_t length = sizeof(credentials);
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
      credentials = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    const int user = static_cast<int>(credentials.uid);
    const int group = static_cast<int>(credentials.gid);
    const char* refusal = nullptr;
    if (!admits(user, group)) {
      refusal = "user or group not allowed";
    } else if (options.max_connections != 0 && open_connections >= options.max_connections) {
      refusal = "connection limit reached";
    } else if (options.max_connections_per_user != 0 && user >= 0 &&
               connections_per_user[user] >= options.max_connections_per_user) {
      refusal = "connection limit of the user reached";
    }
    if (refusal != nullptr) {
      fprintf(stderr, "accept: refused a client of user %d: %s\n", user, refusal);
      close(client);
      continue;
    }
    configure_socket(client, CONNECTION_BUFFER_SIZE);
    std::shared_ptr<ClientConnection> connection;
    try {
      connection = std::make_shared<ClientConnection>(client, self);
      loop->add_handler(connection);
      ++open_connections;
      ++connections_per_user[user];
      handle_connect(connection);
    } catch (const std::bad_alloc&) {
      // Out of memory for this one client: refuse it, keep serving the rest.
      fprintf(stderr, "accept: out of memory, refused a client\n");
      if (connection) {
        connection->disconnect();
        loop->remove_handler(connection);
      } else {
        close(client);
      }
      continue;
    } catch (const std::exception& failure) {
      fprintf(stderr, "accept: %s\n", failure.what());
      close(client);
      continue;
    }
  }
  return true;
}

ClientConnection::ClientConnection(int fd, std::shared_ptr<Server> server)
    : fd(fd), reader(fd), writer(fd, QUEUE_LIMIT), server(std::move(server)) {
  const ServerOptions& options = this->server->get_options();
  budget = options.queue_bytes == 0 ? static_cast<size_t>(-1) : options.queue_bytes;
  // Blocking keeps packets beyond the budget: the feeders pause after at
  // most a frame each. Twice the budget still bounds a crowd of feeders.
  writer.set_byte_limit(options.block_publishers && budget <= static_cast<size_t>(-1) / 2 ? budget * 2 : budget);
  struct ucred credentials;
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof(credentials)) {
    process = credentials.pid;
    user = static_cast<int>(credentials.uid);
    group = static_cast<int>(credentials.gid);
  }
}

ClientConnection::~ClientConnection() = default;

std::shared_ptr<Message> ClientConnection::read() {
  if (!connected) return nullptr;
  auto message = reader.read_message();
  if (message) return message;
  if (reader.get_error() != 0) disconnect();
  return nullptr;
}

bool ClientConnection::handle_input() {
  auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
  input_pending = false;
  size_t served = 0;
  const uint64_t packets_before = server->get_packets_queued();
  for (int frames = 0; frames < INPUT_FRAMES_PER_CYCLE && served < INPUT_BYTES_PER_CYCLE &&
                       server->get_packets_queued() - packets_before < OUTPUT_PACKETS_PER_CYCLE;
       ++frames) {
    std::shared_ptr<Message> message;
    try {
      message = read();
    } catch (const std::bad_alloc&) {
      // No memory for this frame's message: this client is refused.
      disconnect();
      return false;
    }
    if (!message) {
      track_partial_frame();
      return connected;
    }
    served += message->get_length();
    partial_since = {};  // a frame completed: the timeout counts from here
    try {
      server->handle_message(self, std::move(message));
    } catch (const std::bad_alloc&) {
      // Out of memory while routing: that packet is lost, nothing else.
    } catch (const std::exception&) {
      // A malformed packet condemns only the connection that sent it.
      disconnect();
      return false;
    }
    if (!connected) return false;
    if (!blockers.empty()) {
      // A receiver of what it sent is over its budget: read no further.
      input_pending = reader.has_buffered_input();
      track_partial_frame();
      server->pause_input(self);
      return connected;
    }
  }
  // Budget spent: the rest, in the socket or already buffered, waits for the
  // next cycle behind the other connections.
  input_pending = reader.has_buffered_input();
  track_partial_frame();
  return connected;
}

bool ClientConnection::is_over_budget() const {
  return writer.get_queued_bytes() >= budget || writer.get_queue_size() >= writer.get_queue_limit() / 2;
}

bool ClientConnection::is_drained() const {
  return writer.get_queued_bytes() < budget / 2 && writer.get_queue_size() < writer.get_queue_limit() / 4;
}

void ClientConnection::block_on(const std::shared_ptr<ClientConnection>& subscriber) {
  for (const auto& blocker : blockers)
    if (blocker.lock() == subscriber) return;
  blockers.push_back(subscriber);
}

bool ClientConnection::may_resume() {
  blockers.erase(std::remove_if(blockers.begin(), blockers.end(),
                                [](const std::weak_ptr<ClientConnection>& weak) {
                                  auto blocker = weak.lock();
                                  return !blocker || !blocker->is_connected() || blocker->is_drained();
                                }),
                 blockers.end());
  return blockers.empty();
}

bool ClientConnection::is_stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  const uint64_t written = writer.get_written_data();
  if (!connected || !is_over_budget() || written != stall_written || stall_since == decltype(stall_since){}) {
    stall_written = written;
    stall_since = now;
    return false;
  }
  return now - stall_since > limit;
}

void ClientConnection::track_partial_frame() {
  if (reader.in_frame() || reader.has_buffered_input()) {
    if (partial_since == std::chrono::steady_clock::time_point{}) partial_since = std::chrono::steady_clock::now();
  } else {
    partial_since = {};
  }
}

std::chrono::milliseconds ClientConnection::partial_frame_age(std::chrono::steady_clock::time_point now) const {
  if (!connected || partial_since == std::chrono::steady_clock::time_point{}) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - partial_since);
}

bool ClientConnection::write() {
  if (!connected) return false;
  bool done;
  try {
    done = writer.write_messages();
  } catch (const std::bad_alloc&) {
    return false;  // nothing was lost; the next output pass tries again
  }
  set_waiting_for_writable(!done && writer.get_error() == 0);
  if (done) return true;
  if (writer.get_error() != 0) {
    // Leaves the loop too: registered, it would keep its whole queue (up to
    // the budget) until some new client happened to get its descriptor number.
    auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
    disconnect();
    if (const auto& loop = server->get_loop()) loop->remove_handler(self);
  }
  return false;
}

bool ClientConnection::handle_output() {
  stalled = false;
  // The loop calls every handler each cycle. A socket that refused the last
  // send is asked first: a batch loaded for a full socket goes back into the
  // queue untouched, and hundreds of such readers would cost every cycle dear.
  if (connected && is_waiting_for_writable()) {
    pollfd probe{fd, POLLOUT, 0};
    if (poll(&probe, 1, 0) == 0) return false;
  }
  // A closed connection reports itself idle, so the loop does not poll every
  // millisecond on its behalf.
  return write() || !connected;
}

void ClientConnection::send(std::shared_ptr<Message> message) {
  // Packets wait for the output pass so a whole input batch leaves in few
  // sends. A full queue must not drop what the socket would still take, so
  // it is flushed first, once per cycle: a socket that took nothing will not
  // take more before the next output pass. Errors surface there too, never
  // here, where the caller may be walking a channel's subscriber set.
  auto full = [this] {
    return writer.get_queue_size() >= writer.get_queue_limit() ||
           writer.get_queued_bytes() >= writer.get_byte_limit();
  };
  server->count_packet();
  if (connected && !stalled && full()) {
    try {
      writer.write_messages();
    } catch (const std::bad_alloc&) {
    }
    stalled = full();
  }
  writer.queue_message(std::move(message), 0, nullptr);
}

void ClientConnection::disconnect() {
  if (!connected) return;
  auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
  try {
    server->handle_disconnect(self);
  } catch (...) {
    connected = false;
    close(fd);
    server->connection_closed(user);
    throw;
  }
  if (close(fd) < 0) perror("close");
  connected = false;
  server->connection_closed(user);
  // The connection may stay registered until its descriptor number is
  // reused: what it held for reading goes now.
  reader.discard();
}

ConnectionStatistics ClientConnection::get_statistics() const {
  return {reader.get_read_data(), writer.get_written_data(), writer.get_dropped_data()};
}

bool ClientConnection::comparator(const std::shared_ptr<ClientConnection>& a,
                                  const std::shared_ptr<ClientConnection>& b) {
  return a->get_file_descriptor() < b->get_file_descriptor();
}

}  // namespace kelvra
