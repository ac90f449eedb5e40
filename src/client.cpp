#include "kelvra/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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

// Returns a connected socket or throws; the socket is closed on every failure.
int connect_tcp(const std::string& address, size_t colon) {
  std::string host = address.substr(0, colon);
  long port = strtol(address.c_str() + colon + 1, nullptr, 10);
  int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) throw std::runtime_error("Unable to create socket");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  const char* numeric = host == "localhost" ? "127.0.0.1" : host.c_str();
  if (inet_pton(AF_INET, numeric, &target.sin_addr) != 1) {
    // No name resolution: an unparsable host must not reach connect() with
    // an undefined address.
    close(fd);
    throw std::runtime_error("Unable to connect to host " + host);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) < 0) {
    perror("connect");
    close(fd);
    throw std::runtime_error("Unable to connect to host " + host);
  }
  return fd;
}

int connect_unix(const std::string& path) {
  sockaddr_un target{};
  // Refused before copying: a longer path would run past sun_path.
  if (path.size() >= sizeof(target.sun_path))
    throw std::runtime_error("Unable to connect to socket " + path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("Unable to create socket");
  target.sun_family = AF_UNIX;
  memcpy(target.sun_path, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) < 0) {
    close(fd);
    throw std::runtime_error("Unable to connect to socket " + path);
  }
  return fd;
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
  throw std::runtime_error("Refusing the daemon at " + path + ": it is run by user " + name +
                           ", not by this user or root; set KELVRA_ALLOW_DAEMON_UID=" + owner + " to trust it");
}

}  // namespace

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
  if (auto view = std::dynamic_pointer_cast<OffsetBufferMessage>(message)) {
    if (offset > view->get_length()) throw EndOfBufferException();
    return std::make_shared<OffsetBufferMessage>(view->get_inner(), view->get_offset() + offset);
  }
  return std::make_shared<OffsetBufferMessage>(message, offset);
}

Client::Client(const std::string& name, const std::string& address) {
  std::string target = resolve_address(address);
  size_t colon = target.find(':');
  fd = colon != std::string::npos ? connect_tcp(target, colon) : connect_unix(target);
  if (colon == std::string::npos) refuse_foreign_daemon(fd, target);

  // Large buffers let one output pass move several chunks: the loop retries a
  // blocked writer only about once a millisecond.
  int buffer_size = CLIENT_SOCKET_BUFFER;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));

  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) perror("fcntl");

  writer = std::make_unique<StreamWriter>(fd, CLIENT_QUEUE_LIMIT);
  reader = std::make_unique<StreamReader>(fd);
  initialize_common();
  connected = true;

  if (!name.empty()) {
    auto command = make_command(CODE_NAME);
    command->set<std::string>("name", name);
    send_command(command, ReplyCallback());
  }
}

Client::~Client() { disconnect(); }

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

int Client::get_queue_size() const { return writer->get_queue_size(); }

void Client::disconnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (connected) close(fd);
  connected = false;
}

bool Client::send(int channel, std::shared_ptr<Message> message, SendCallback callback, int priority) {
  bool started;
  bool refused = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!connected) return false;
    auto packet = std::make_shared<MultiBufferMessage>(any_container<std::shared_ptr<Buffer>>{
        std::make_shared<PrimitiveBuffer<int>>(channel), std::move(message)});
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
    started = writer->add_message(packet, priority, std::move(callback));
    if (!started) ++dropped;
    refused = victim && *victim;
  }
  // Observers may be Python code that needs the interpreter lock: telling
  // them after our own lock is released keeps a thread that holds the
  // interpreter lock and waits for ours from deadlocking with them.
  if (started) notify_output();
  return !refused;
}

bool Client::send_command(std::shared_ptr<Dictionary> command, ReplyCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  int key = command_counter++;
  command->set<int>("key", key);
  // Nobody would ever answer a command that was not sent.
  if (!connected) return false;
  pending[key] = Pending(command, std::move(callback));
  if (send(CONTROL_CHANNEL, Message::pack(*command), SendCallback(), 0)) return true;
  pending.erase(key);
  return false;
}

void Client::lookup_channel(const std::string& alias, const std::string& type, LookupCallback callback,
                            bool create) {
  auto alias_entry = aliases.find(alias);
  const std::string& name = alias_entry != aliases.end() ? alias_entry->second : alias;
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto command = make_command(CODE_LOOKUP);
  command->set<std::string>("alias", name);
  command->set<std::string>("type", type);
  command->set<bool>("create", create);
  send_command(command, [callback](std::shared_ptr<Dictionary>, std::shared_ptr<Dictionary> reply) {
    callback(reply);
    return true;
  });
}

template <typename Handle>
bool Client::add_handle(std::map<int, Registration<Handle>>& table, int channel, Handle handle, int code) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!connected) return false;
  auto entry = table.find(channel);
  if (entry == table.end()) {
    auto command = make_command(code);
    command->set<int>("channel", channel);
    if (!send_command(command, ignore_reply)) return false;
    entry = table.emplace(channel, Registration<Handle>()).first;
  }
  if (!entry->second.handles.insert(std::move(handle)).second) return false;
  entry->second.snapshot = std::make_shared<const std::vector<Handle>>(
      entry->second.handles.begin(), entry->second.handles.end());
  return true;
}

template <typename Handle>
bool Client::remove_handle(std::map<int, Registration<Handle>>& table, int channel, Handle handle,
                           int code) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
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
  if (!connected) return false;
  while (connected) {
    std::shared_ptr<Message> packet = reader->read_message();
    if (!packet) {
      if (reader->get_error() != 0) disconnect();
      break;
    }
    int channel = MessageReader(packet).read_integer();
    handle_message(channel, message_tail(packet, 4));
  }
  return is_connected();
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
  // Locked because send() may queue from another thread while the loop writes.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // A closed descriptor's number may already belong to another socket.
  if (!connected) return true;
  bool done = writer->write_messages();
  set_waiting_for_writable(!done && writer->get_error() == 0);
  if (!done && writer->get_error() != 0) disconnect();
  return done;
}

std::shared_ptr<Client> connect(const std::string& address, const std::string& name,
                                std::shared_ptr<IOLoop> loop) {
  auto client = std::make_shared<Client>(name, address);
  loop->add_handler(client);
  return client;
}

}  // namespace kelvra
