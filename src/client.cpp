#include "kelvra/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "kelvra/codec.h"

namespace kelvra {

namespace {

constexpr int CONTROL_CHANNEL = 0;
constexpr int CODE_SUBSCRIBE = 1;
constexpr int CODE_UNSUBSCRIBE = 2;
constexpr int CODE_WATCH = 3;
constexpr int CODE_UNWATCH = 4;
constexpr int CODE_LOOKUP = 5;
constexpr int CODE_NAME = 9;
constexpr int CODE_EVENT = -3;
constexpr int CLIENT_QUEUE_LIMIT = 5000;
constexpr int CLIENT_SOCKET_BUFFER = 1048576;
// Reconnection: the first retry after a loss, the cap of the doubling delay,
// and the least time a connect in progress is given.
constexpr long RECONNECT_FIRST_DELAY_MS = 50;
constexpr long RECONNECT_MAX_DELAY_MS = 2000;
constexpr long RECONNECT_CONNECT_TIMEOUT_MS = 1000;
constexpr size_t CLIENT_BLOCK_REUSE = 8 << 20;
// Burst coalescing: a program sending faster than one packet per BURST_GAP
// pays one system call (and one wake-up of the daemon) per batch instead of
// per packet, while a lone packet still leaves at once. The bounds keep the
// extra latency of a held packet below BURST_GAP while sends keep coming.
constexpr auto BURST_GAP = std::chrono::microseconds(50);
constexpr size_t HOLD_PACKETS = 64;
constexpr size_t HOLD_BYTES = 64 * 1024;

std::shared_ptr<Dictionary> make_command(int code) {
  auto command = std::make_shared<Dictionary>();
  command->set<int>("code", code);
  return command;
}

bool ignore_reply(std::shared_ptr<Dictionary>, std::shared_ptr<Dictionary>) { return true; }

std::string resolve_address(const std::string& address) {
  if (!address.empty()) return address;
  const char* env = getenv("KELVRA_SOCKET");
  return env ? std::string(env) : std::string("/tmp/kelvra.sock");
}

// Creates a stream socket of family; throws "Unable to create socket".
int open_socket(int family, bool non_blocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
  int fd = socket(family, type, family == AF_INET ? IPPROTO_TCP : 0);
  if (fd < 0) throw ConnectionFailure("Unable to create socket", "", errno);
  return fd;
}

// Buffers, then non-blocking mode (already set for sockets made non-blocking).
void configure_socket(int fd) {
  // Large buffers let one output pass move several chunks: the loop retries a
  // blocked writer only about once a millisecond.
  int buffer_size = CLIENT_SOCKET_BUFFER;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) perror("fcntl");
}

// Whether bytes written to sock are still unread by the peer (Unix) or
// unacknowledged (TCP). Only then is a packet held for a burst: a peer that
// has taken everything is waiting, and the packet goes to it at once.
bool peer_is_behind(int sock) {
  int unread = 0;
  return ioctl(sock, SIOCOUTQ, &unread) == 0 && unread > 0;
}

void arm_timer(int timer, long ms) {
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = (ms % 1000) * 1000000L;
  timerfd_settime(timer, 0, &when, nullptr);
}

// Whether the timer fired since it was last armed (and consumes that).
bool timer_fired(int timer) {
  uint64_t expirations;
  return read(timer, &expirations, sizeof(expirations)) == sizeof(expirations);
}

// Any local user may bind a socket path first: a daemon run by another user
// would read (and answer) everything this process sends. Only this user and
// root are trusted, unless KELVRA_ALLOW_DAEMON_UID names the owner ("any"
// trusts every user).
void refuse_foreign_daemon(int fd, const std::string& path) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) return;
  if (peer.uid == 0 || peer.uid == getuid()) return;
  const std::string owner = std::to_string(peer.uid);
  if (const char* allowed = getenv("KELVRA_ALLOW_DAEMON_UID")) {
    std::string list = std::string(",") + allowed + ",";
    if (std::string(allowed) == "any" || list.find("," + owner + ",") != std::string::npos) return;
  }
  close(fd);
  const passwd* entry = getpwuid(peer.uid);
  std::string name = entry != nullptr ? std::string(entry->pw_name) + " (uid " + owner + ")" : "uid " + owner;
  throw ConnectionFailure("Refusing the daemon at " + path + ": it is run by user " + name +
                              ", not by this user or root; set KELVRA_ALLOW_DAEMON_UID=" + owner + " to trust it",
                          path, EACCES);
}

}  // namespace

Client::Address::Address(const std::string& address) {
  std::string target = resolve_address(address);
  size_t colon = target.find(':');
  if (colon != std::string::npos) {
    // Host and port: the port is read without validation (garbage reads as 0).
    host = target.substr(0, colon);
    long port = strtol(target.c_str() + colon + 1, nullptr, 10);
    sockaddr_in& in = *reinterpret_cast<sockaddr_in*>(&storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    const char* numeric = host == "localhost" ? "127.0.0.1" : host.c_str();
    // No name resolution: an unparsable host must not reach connect() with
    // an undefined address.
    if (inet_pton(AF_INET, numeric, &in.sin_addr) != 1)
      throw ConnectionFailure("Unable to connect to host " + host, target, EINVAL);
    length = sizeof(sockaddr_in);
    family = AF_INET;
    return;
  }
  path = target;
  sockaddr_un& un = *reinterpret_cast<sockaddr_un*>(&storage);
  // Refused before copying: a longer path would run past sun_path.
  if (path.size() >= sizeof(un.sun_path))
    throw ConnectionFailure("Unable to connect to socket " + path, path, ENAMETOOLONG);
  un.sun_family = AF_UNIX;
  memcpy(un.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  family = AF_UNIX;
}

int Client::Address::connect_now() const {
  int fd = open_socket(family, false);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    if (family == AF_UNIX) refuse_foreign_daemon(fd, path);
    return fd;
  }
  int error = errno;
  if (family == AF_INET) perror("connect");
  close(fd);
  if (family != AF_INET) throw ConnectionFailure("Unable to connect to socket " + path, path, error);
  int port = ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  throw ConnectionFailure("Unable to connect to host " + host, host + ":" + std::to_string(port), error);
}

int Client::Address::start_connect(bool& in_progress) const {
  in_progress = false;
  int fd;
  try {
    fd = open_socket(family, true);
  } catch (const std::runtime_error&) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    // Whoever holds the path now must pass the same check as at construction.
    if (family == AF_UNIX) {
      try {
        refuse_foreign_daemon(fd, path);
      } catch (const std::runtime_error&) {
        return -1;  // closed by the check
      }
    }
    return fd;
  }
  if (errno == EINPROGRESS) {
    in_progress = true;
    return fd;
  }
  close(fd);
  return -1;
}

class Client::Locked {
 public:
  explicit Locked(Client& client) : client(client) {
    client.mutex.lock();
    ++client.lock_depth;
  }
  ~Locked() {
    if (held) release();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Unlocks; true when nothing is held any more and output was queued
  // meanwhile, so the caller tells the observers now. Observers may be Python
  // code that needs the interpreter lock: telling them under our lock would
  // deadlock with a thread that holds the interpreter lock and waits for ours.
  bool release() {
    held = false;
    bool notify = --client.lock_depth == 0 && std::exchange(client.output_queued, false);
    client.mutex.unlock();
    return notify;
  }

 private:
  Client& client;
  bool held = true;
};

void LookupError::set(const Dictionary& reply) {
  std::string reason = reply.get<std::string>("error", "");
  std::lock_guard<std::mutex> lock(mutex);
  text = reason.empty() ? std::string("Unable to find channel") : std::move(reason);
}

void LookupError::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  text.clear();
}

std::string LookupError::get() const {
  std::lock_guard<std::mutex> lock(mutex);
  return text;
}

std::shared_ptr<Message> message_tail(const std::shared_ptr<Message>& message, size_t offset) {
  // Collapsing views keeps copy_data one virtual hop from the frame's bytes.
  // By exact type: a failing dynamic cast of the usual packet, a plain block,
  // walks its class hierarchy comparing type names.
  if (message && typeid(*message) == typeid(OffsetBufferMessage)) {
    auto view = std::static_pointer_cast<OffsetBufferMessage>(message);
    if (offset > view->get_length()) throw EndOfBufferException();
    return std::make_shared<OffsetBufferMessage>(view->get_inner(), view->get_offset() + offset);
  }
  return std::make_shared<OffsetBufferMessage>(message, offset);
}

Client::Client(const std::string& name, const std::string& address) : Client(name, address, false) {}

Client::Client(const std::string& name, const std::string& address, bool reconnect)
    : name(name), target(address) {
  sock = target.connect_now();
  configure_socket(sock);
  fd = sock;
  if (reconnect) {
    // The loop knows a client by one descriptor for its whole life, while a
    // reconnecting client goes through sockets: it shows the loop a private
    // epoll set holding the current socket and the retry timer instead.
    poller = epoll_create1(EPOLL_CLOEXEC);
    timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    if (poller < 0 || timer < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, timer, &event) != 0 ||
        epoll_ctl(poller, EPOLL_CTL_ADD, sock, &event) != 0) {
      if (poller >= 0) close(poller);
      if (timer >= 0) close(timer);
      close(sock);
      throw std::runtime_error("Unable to use epoll");
    }
    fd = poller;
  }

  writer = std::make_unique<StreamWriter>(sock, CLIENT_QUEUE_LIMIT);
  writer->keep_storage(true);
  reader = std::make_unique<StreamReader>(sock);
  // Chunks of large messages reuse their blocks: without it a subscriber
  // faults in fresh pages for every chunk, since a client leaves the
  // process's malloc settings alone.
  reader->reuse_blocks(CLIENT_BLOCK_REUSE);
  initialize_common();
  connected = true;
  link = Link::up;
  send_name();
}

void Client::send_name() {
  if (name.empty()) return;
  auto command = make_command(CODE_NAME);
  command->set<std::string>("name", name);
  send_command(command, ReplyCallback());
}

Client::~Client() {
  // Whatever state the socket is in, an object going away tells nobody.
  on_disconnect = nullptr;
  disconnect();
}

void Client::initialize_common() {
  const char* map = getenv("KELVRA_MAP");
  if (!map) return;
  std::string text(map);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    size_t equals = entry.find('=');
    if (equals != std::string::npos) aliases[entry.substr(0, equals)] = entry.substr(equals + 1);
    start = end + 1;
  }
}

int Client::get_queue_size() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return writer->get_queue_size();
}

void Client::disconnect() {
  std::function<void()> told;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // The loop disconnects a plain client whose socket reported an error
    // without anything to read: that is a loss, not the program's own end.
    if (connected && poller < 0) {
      pollfd probe{sock, 0, 0};
      if (poll(&probe, 1, 0) == 1 && (probe.revents & (POLLERR | POLLHUP))) told = on_disconnect;
    }
    // Packets held for a burst would have been written by their sends had
    // they come slower: they get the one write they were spared (what the
    // socket takes now, without waiting), so that sending and then closing
    // loses nothing it did not lose before.
    if (connected && held_packets > 0 && !told) {
      held_packets = held_bytes = 0;
      writer->write_messages();
    }
    connected = false;
    link = Link::closed;
    for (int* descriptor : {&sock, &timer, &poller}) {
      if (*descriptor >= 0) close(*descriptor);
      *descriptor = -1;
    }
  }
  if (told) told();
}

void Client::set_on_disconnect(std::function<void()> callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  on_disconnect = std::move(callback);
}

void Client::set_on_reconnect(std::function<void()> callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  on_reconnect = std::move(callback);
}

void Client::add_restore_hook(const RestoreHook& hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  restore_hooks.erase(std::remove_if(restore_hooks.begin(), restore_hooks.end(),
                                     [](const std::weak_ptr<std::function<void()>>& h) { return h.expired(); }),
                      restore_hooks.end());
  restore_hooks.push_back(hook);
}

void Client::connection_lost() {
  std::function<void()> told;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connected) return;
    connected = false;
    // Nothing will ever answer the commands of a dead connection.
    pending.clear();
    told = on_disconnect;
    if (poller >= 0) {
      close(sock);  // also leaves the private epoll set
      sock = -1;
      delay_ms = RECONNECT_FIRST_DELAY_MS;
      link = Link::waiting;
      arm_timer(timer, delay_ms);
    } else {
      // Shut down rather than closed: the descriptor stays ours (its number
      // cannot be reused under the loop) and its hang-up makes the loop
      // remove this client even when the loss was found while writing.
      shutdown(sock, SHUT_RDWR);
      link = Link::closed;
    }
  }
  if (told) told();
}

void Client::retry_later() {
  if (sock >= 0) close(sock);
  sock = -1;
  delay_ms = std::min(delay_ms * 2, RECONNECT_MAX_DELAY_MS);
  link = Link::waiting;
  arm_timer(timer, delay_ms);
}

void Client::advance_reconnection() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (link == Link::waiting) {
    if (!timer_fired(timer)) return;
    bool in_progress;
    sock = target.start_connect(in_progress);
    if (sock < 0) return retry_later();
    epoll_event event{};
    event.events = in_progress ? EPOLLOUT : EPOLLIN;
    if (epoll_ctl(poller, EPOLL_CTL_ADD, sock, &event) != 0) return retry_later();
    if (!in_progress) return established();
    // A connect that hangs (a host that drops packets) is given up when the
    // timer fires again.
    link = Link::connecting;
    arm_timer(timer, std::max(delay_ms, RECONNECT_CONNECT_TIMEOUT_MS));
    return;
  }
  if (link != Link::connecting) return;
  pollfd probe{sock, POLLOUT, 0};
  if (poll(&probe, 1, 0) != 1) {
    if (timer_fired(timer)) retry_later();
    return;
  }
  int error = 0;
  socklen_t size = sizeof(error);
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return retry_later();
  epoll_event event{};
  event.events = EPOLLIN;
  if (epoll_ctl(poller, EPOLL_CTL_MOD, sock, &event) != 0) return retry_later();
  established();
}

void Client::established() {
  arm_timer(timer, 0);
  timer_fired(timer);
  configure_socket(sock);
  writer = std::make_unique<StreamWriter>(sock, CLIENT_QUEUE_LIMIT);
  writer->keep_storage(true);
  reader = std::make_unique<StreamReader>(sock);
  reader->reuse_blocks(CLIENT_BLOCK_REUSE);
  // Channel identifiers and registrations belonged to the old connection;
  // the endpoints redo their lookups through the restore hooks.
  subscriptions.clear();
  watches.clear();
  connected = true;
  link = Link::up;
  restored = true;
}

void Client::finish_restore() {
  std::vector<RestoreHook> hooks;
  std::function<void()> told;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!restored) return;
    restored = false;
    for (auto& weak : restore_hooks) {
      if (auto hook = weak.lock()) hooks.push_back(std::move(hook));
    }
    told = on_reconnect;
  }
  // Outside the lock: observers told of this output may be Python code.
  send_name();
  for (auto& hook : hooks) (*hook)();
  if (told) told();
}

bool Client::send(int channel, std::shared_ptr<Message> message, SendCallback callback, int priority) {
  if (!connected) return false;
  auto packet = std::make_shared<MultiBufferMessage>(any_container<std::shared_ptr<Buffer>>{
      std::make_shared<PrimitiveBuffer<int>>(channel), std::move(message)});
  return send_packet(channel, std::move(packet), std::move(callback), priority);
}

bool Client::send_packet(int channel, std::shared_ptr<Message> packet, SendCallback callback, int priority) {
  bool refused;
  {
    Locked lock(*this);
    if (!connected) return false;
    // Only a full queue drops; then the packet's own callback tells whether
    // the victim is this packet or one queued earlier. The flag is shared
    // because a queued packet's callback may run long after this call.
    std::shared_ptr<bool> victim;
    if (writer->get_queue_size() >= writer->get_queue_limit()) {
      victim = std::make_shared<bool>(false);
      callback = [victim, mine = packet.get(), inner = std::move(callback)](std::shared_ptr<Message> m,
                                                                            int status) {
        if (status == 1 && m.get() == mine) *victim = true;
        if (inner) inner(std::move(m), status);
      };
    }
    const bool coalesce = coalescing;
    const auto now = coalesce ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const size_t length = packet->get_length();
    bool queued;
    if (held_packets == 0 && (!coalesce || channel == CONTROL_CHANNEL || length >= HOLD_BYTES ||
                              !writer->is_idle() || now - last_write >= BURST_GAP || !peer_is_behind(sock))) {
      // A busy writer only queues here: the socket is full and the loop
      // writes when it has room.
      if (coalesce && writer->is_idle()) last_write = now;
      queued = writer->add_message(packet, priority, std::move(callback));
    } else {
      queued = writer->queue_message(packet, priority, std::move(callback));
      if (held_packets++ == 0) hold_start = now;
      held_bytes += length;
      if (channel == CONTROL_CHANNEL || held_packets >= HOLD_PACKETS || held_bytes >= HOLD_BYTES ||
          now - hold_start >= BURST_GAP) {
        held_packets = held_bytes = 0;
        last_write = now;
        writer->write_messages();
      }
    }
    if (queued) {
      output_queued = true;
    } else {
      ++dropped;
    }
    refused = victim && *victim;
    // What the socket did not take at once waits for the loop's output pass.
    if (!writer->is_idle()) request_output();
    if (lock.release()) notify_output();
  }
  return !refused;
}

bool Client::send_command(std::shared_ptr<Dictionary> command, ReplyCallback callback) {
  Locked lock(*this);
  int key = command_counter++;
  command->set<int>("key", key);
  // Nobody would ever answer a command that was not sent.
  if (!connected) return false;
  pending[key] = Pending(command, std::move(callback));
  bool sent = send(CONTROL_CHANNEL, Message::pack(*command), SendCallback(), 0);
  if (!sent) pending.erase(key);
  if (lock.release()) notify_output();
  return sent;
}

void Client::lookup_channel(const std::string& alias, const std::string& type, LookupCallback callback,
                            bool create) {
  auto alias_entry = aliases.find(alias);
  const std::string& name = alias_entry != aliases.end() ? alias_entry->second : alias;
  Locked lock(*this);
  auto command = make_command(CODE_LOOKUP);
  command->set<std::string>("alias", name);
  command->set<std::string>("type", type);
  command->set<bool>("create", create);
  send_command(command, [callback](std::shared_ptr<Dictionary>, std::shared_ptr<Dictionary> reply) {
    callback(reply);
    return true;
  });
  if (lock.release()) notify_output();
}

template <typename Handle>
bool Client::add_handle(std::map<int, Registration<Handle>>& table, int channel, Handle handle, int code) {
  Locked lock(*this);
  if (!connected) return false;
  auto entry = table.find(channel);
  if (entry == table.end()) {
    auto command = make_command(code);
    command->set<int>("channel", channel);
    if (!send_command(command, ignore_reply)) return false;
    entry = table.emplace(channel, Registration<Handle>()).first;
  }
  bool added = entry->second.handles.insert(std::move(handle)).second;
  if (added) {
    entry->second.snapshot = std::make_shared<const std::vector<Handle>>(
        entry->second.handles.begin(), entry->second.handles.end());
  }
  if (lock.release()) notify_output();
  return added;
}

template <typename Handle>
bool Client::remove_handle(std::map<int, Registration<Handle>>& table, int channel, Handle handle,
                           int code) {
  Locked lock(*this);
  auto entry = table.find(channel);
  if (entry == table.end() || entry->second.handles.erase(handle) == 0) return false;
  // The handle goes even when the command cannot: nothing may be delivered
  // to it afterwards, whatever becomes of the connection.
  bool sent = connected;
  if (entry->second.handles.empty()) {
    auto command = make_command(code);
    command->set<int>("channel", channel);
    if (sent) sent = send_command(command, ignore_reply);
    table.erase(entry);
  } else {
    entry->second.snapshot = std::make_shared<const std::vector<Handle>>(
        entry->second.handles.begin(), entry->second.handles.end());
  }
  if (lock.release()) notify_output();
  return sent;
}

bool Client::subscribe(int channel, DataCallback handle) {
  return add_handle(subscriptions, channel, std::move(handle), CODE_SUBSCRIBE);
}

bool Client::unsubscribe(int channel, DataCallback handle) {
  return remove_handle(subscriptions, channel, std::move(handle), CODE_UNSUBSCRIBE);
}

bool Client::watch(int channel, WatchCallback handle) {
  return add_handle(watches, channel, std::move(handle), CODE_WATCH);
}

bool Client::unwatch(int channel, WatchCallback handle) {
  return remove_handle(watches, channel, std::move(handle), CODE_UNWATCH);
}

bool Client::handle_input() {
  if (poller >= 0) {
    if (link == Link::closed) return false;
    if (link != Link::up) {
      advance_reconnection();
      finish_restore();
    }
  }
  if (!connected) return poller >= 0 && link != Link::closed;
  input_unhandled = false;
  for (;;) {
    std::shared_ptr<Message> packet;
    bool failed = false;
    {
      // Under the lock: another thread's disconnect() must not close the
      // descriptor (whose number may then be reused) in the middle of a read.
      std::lock_guard<std::recursive_mutex> lock(mutex);
      if (!connected) break;
      packet = reader->read_message();
      failed = !packet && reader->get_error() != 0;
    }
    if (failed) connection_lost();
    if (!packet) break;
    try {
      // Read in place: a reader object per packet costs more than the read.
      int channel;
      if (packet->copy_data(0, reinterpret_cast<unsigned char*>(&channel), sizeof(channel)) != sizeof(channel))
        throw EndOfBufferException();
      handle_message(channel, message_tail(packet, 4));
    } catch (...) {
      // The reader may hold further complete packets that epoll will not
      // report again: the loop comes back for them.
      input_unhandled = true;
      throw;
    }
  }
  // A reconnecting client stays with its loop through the outage.
  return is_connected() || (poller >= 0 && link != Link::closed);
}

void Client::handle_message(int channel, std::shared_ptr<Message> message) {
  // Tables are read under the lock, callbacks run without it: a callback may
  // take the interpreter lock while another thread holds that and waits for ours.
  if (channel != CONTROL_CHANNEL) {
    std::shared_ptr<const std::vector<DataCallback>> handles;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      auto entry = subscriptions.find(channel);
      if (entry == subscriptions.end()) return;
      handles = entry->second.snapshot;
    }
    for (const auto& handle : *handles) (*handle)(message);
    return;
  }

  std::shared_ptr<Dictionary> control = Message::unpack<Dictionary>(message);
  if (control->contains("key")) {
    Pending command;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      auto entry = pending.find(control->get<int>("key", -1));
      if (entry == pending.end()) return;
      // Completed before the callback runs, so a callback that throws cannot
      // leave its command answerable twice.
      command = std::move(entry->second);
      pending.erase(entry);
    }
    if (command.second) command.second(command.first, control);
    return;
  }
  if (control->get<int>("code", -4) != CODE_EVENT) return;
  std::shared_ptr<const std::vector<WatchCallback>> handles;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    auto entry = watches.find(control->get<int>("channel", 0));
    if (entry == watches.end()) return;
    handles = entry->second.snapshot;
  }
  for (const auto& handle : *handles) (*handle)(control);
}

bool Client::handle_output() {
  bool done;
  {
    // Locked because send() may queue from another thread while the loop writes.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // A closed descriptor's number may already belong to another socket.
    if (!connected) return true;
    if (held_packets > 0) {
      held_packets = held_bytes = 0;
      last_write = std::chrono::steady_clock::now();
    }
    done = writer->write_messages();
    if (done || writer->get_error() == 0) {
      // The loop cannot watch a socket inside the private set for room; a
      // reconnecting client takes the loop's millisecond retries instead.
      set_waiting_for_writable(!done && poller < 0);
      return done;
    }
  }
  set_waiting_for_writable(false);
  connection_lost();
  return poller >= 0;
}

void Client::set_coalescing(bool on) {
  coalescing = on;
  // Switched off: nothing stays held behind the sends that now go at once.
  if (!on) flush();
}

bool Client::flush() {
  bool done = handle_output();
  return done || !is_connected();
}

std::shared_ptr<Client> connect(const std::string& address, const std::string& name,
                                std::shared_ptr<IOLoop> loop) {
  auto client = std::make_shared<Client>(name, address);
  loop->add_handler(client);
  return client;
}

}  // namespace kelvra
