#include "kelvra/publisher.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

namespace kelvra {

namespace {

// send_message(writer) takes its in-flight slot before it takes the writer's
// bytes, so that a refusal leaves the writer whole; the framing it then calls
// through the virtual slot uses that slot instead of taking another.
thread_local const Publisher* reserved_by = nullptr;

constexpr size_t CHUNK_HEADER = 12;
constexpr size_t FIRST_CHUNK_HEADER = 24;

// A chunk header kept inline: one allocation fewer per packet than a
// malloc'd block, with the same bytes.
class HeaderBuffer : public Buffer {
 public:
  explicit HeaderBuffer(size_t length) : length(length) {}
  size_t get_length() const override { return length; }
  size_t copy_data(size_t position, unsigned char* destination, size_t count) const override {
    if (position >= length) return 0;
    size_t n = std::min(count, length - position);
    std::copy(bytes + position, bytes + position + n, destination);
    return n;
  }
  unsigned char bytes[FIRST_CHUNK_HEADER];

 private:
  size_t length;
};

}  // namespace

Publisher::ProxyBuffer::ProxyBuffer(std::shared_ptr<Message> message, uint64_t offset, uint64_t length)
    : BufferWindow(std::move(message), offset, length) {}

Publisher::Publisher(std::shared_ptr<Client> client, const std::string& alias, const std::string& type,
                     int limit, uint64_t chunk_size)
    : client(std::move(client)), limit(limit), chunk_size(chunk_size),
      gate(std::make_shared<Gate>(this)) {
  if (!this->client) throw std::invalid_argument("Publisher needs a client");
  if (chunk_size == 0 || chunk_size > MAX_CHUNK_SIZE)
    throw std::invalid_argument("Chunk size must be between 1 and 1048548 bytes");
  std::random_device device;
  auto engine = std::make_shared<std::mt19937>(device());
  std::uniform_int_distribution<int64_t> distribution(0, std::numeric_limits<int64_t>::max());
  next_message_id = [engine, distribution]() mutable { return distribution(*engine); };

  look_up(alias, type);
  // After a reconnection the channel is looked up afresh: its identifier may
  // differ, and messages in flight on the old connection are gone with it.
  std::shared_ptr<Gate> passage = gate;
  restore_hook = std::make_shared<std::function<void()>>([passage, alias, type] {
    std::shared_ptr<Gate> held = passage;
    held->enter([&](Publisher& self) {
      self.channel = -1;
      self.in_flight = 0;
      self.error.clear();
      self.look_up(alias, type);
    });
  });
  this->client->add_restore_hook(restore_hook);
}

void Publisher::look_up(const std::string& alias, const std::string& type) {
  std::shared_ptr<Gate> passage = gate;
  client->lookup_channel(
      alias, type,
      [passage, alias](std::shared_ptr<Dictionary> reply) {
        std::shared_ptr<Gate> held = passage;
        held->enter([&](Publisher& self) { self.lookup_callback(alias, std::move(reply)); });
      },
      true);
}

Publisher::~Publisher() { shutdown(); }

void Publisher::shutdown() { gate->close(); }

bool Publisher::reserve() {
  int count = in_flight.load();
  do {
    if (limit > 0 && count >= limit) return false;
  } while (!in_flight.compare_exchange_weak(count, count + 1));
  return true;
}

void Publisher::lookup_callback(const std::string&, std::shared_ptr<Dictionary> reply) {
  if (reply->contains("error")) {
    // Still inert and never retried, but the daemon's reason stays readable.
    error.set(*reply);
    return;
  }
  channel = reply->get<int>("channel", -1);
  on_ready();
}

bool Publisher::accepts_messages() const {
  return channel >= 1 && client->is_connected() && !(limit > 0 && in_flight >= limit);
}

bool Publisher::make_room() {
  if (limit > 0 && in_flight >= limit && channel >= 1) client->flush();
  return accepts_messages();
}

bool Publisher::send_message(unsigned char* data, int length) {
  if (channel < 1 || length < 0 || !client->is_connected()) return false;
  return send_message_internal(std::make_shared<BufferedMessage>(data, static_cast<size_t>(length), true),
                               channel);
}

bool Publisher::send_copy(const unsigned char* data, size_t length) {
  if (length > MAX_MESSAGE_LENGTH || !make_room()) return false;
  if (length > chunk_size) {
    auto* block = static_cast<unsigned char*>(std::malloc(length));
    if (!block) throw std::bad_alloc();
    std::memcpy(block, data, length);
    return send_message_internal(std::make_shared<BufferedMessage>(block, length, true), channel);
  }
  const int channel = this->channel;
  if (channel < 1 || !reserve()) return false;
  // [channel][-1: a whole message][bytes], as the client and a one-packet
  // message would frame them.
  auto packet = std::make_shared<BufferedMessage>(static_cast<int>(length + 2 * sizeof(int)));
  unsigned char* bytes = packet->get_buffer();
  const int whole = -1;
  std::memcpy(bytes, &channel, sizeof(int));
  std::memcpy(bytes + sizeof(int), &whole, sizeof(int));
  if (length > 0) std::memcpy(bytes + 2 * sizeof(int), data, length);
  if (client->send_packet(channel, std::move(packet), completion(), 0)) return true;
  // Not queued: disconnected (no callback will come) or dropped at once (its
  // callback has already given the slot back).
  if (!client->is_connected()) --in_flight;
  return false;
}

bool Publisher::send_message(MessageWriter& writer) {
  // Its block went to the message of an earlier send, which may have freed it.
  if (writer.get_length() > 0 && writer.get_data() == nullptr)
    throw std::invalid_argument("MessageWriter is empty: its bytes were already taken by a send");
  // A refusal that is known before framing leaves the writer whole: taking
  // its bytes first would make a caller's retry send an empty message.
  if (!make_room() || writer.get_length() > MAX_MESSAGE_LENGTH || !reserve()) return false;
  auto message = std::make_shared<BufferedMessage>(writer);
  reserved_by = this;
  bool sent = send_message_internal(std::move(message), channel);
  if (reserved_by == this) {
    // An override that did not frame through ours left the slot unused.
    reserved_by = nullptr;
    --in_flight;
  }
  return sent;
}

SendCallback Publisher::completion() {
  std::shared_ptr<Gate> passage = gate;
  return [passage](std::shared_ptr<Message> message, int status) {
    std::shared_ptr<Gate> held = passage;
    held->enter([&](Publisher& self) { self.send_callback(std::move(message), status); });
  };
}

bool Publisher::send_message_internal(std::shared_ptr<Message> message, int) {
  const bool reserved = reserved_by == this;
  reserved_by = nullptr;
  const int channel = this->channel;
  uint64_t length = message->get_length();
  if (channel < 1 || !client->is_connected() || length > MAX_MESSAGE_LENGTH || !(reserved || reserve())) {
    if (reserved) --in_flight;
    return false;
  }

  // A packet the client does not queue has already had its callback (status
  // 1) or never gets one (connection gone): either way the message is lost.
  if (length <= chunk_size) {
    auto packet = std::make_shared<MultiBufferMessage>(any_container<std::shared_ptr<Buffer>>{
        std::make_shared<PrimitiveBuffer<int>>(-1), std::move(message)});
    if (client->send(channel, packet, completion(), 0)) return true;
    if (!client->is_connected()) --in_flight;
    return false;
  }

  int count = static_cast<int>((length + chunk_size - 1) / chunk_size);
  int64_t id = next_message_id();
  for (int index = 0; index < count; ++index) {
    auto header = std::make_shared<HeaderBuffer>(index == 0 ? FIRST_CHUNK_HEADER : CHUNK_HEADER);
    MessageWriter fields(header->bytes, header->get_length());
    fields.write_integer(index);
    fields.write_long(id);
    if (index == 0) {
      fields.write_long(static_cast<long>(length));
      fields.write_integer(static_cast<int>(chunk_size));
    }
    uint64_t offset = static_cast<uint64_t>(index) * chunk_size;
    auto window = std::make_shared<ProxyBuffer>(message, offset, std::min(chunk_size, length - offset));
    auto packet = std::make_shared<MultiBufferMessage>(
        any_container<std::shared_ptr<Buffer>>{std::move(header), std::move(window)});
    bool last = index == count - 1;
    if (client->send(channel, packet, last ? completion() : SendCallback(), 0)) {
      // One message, one send: chunks held as a burst go out with the last.
      if (last) client->flush();
      continue;
    }
    // The receiver would discard the rest of a message with a chunk missing.
    // A dropped last chunk has been counted by its own callback.
    if (last && client->is_connected()) return false;
    --in_flight;
    if (client->is_connected()) ++dropped;
    return false;
  }
  return true;
}

void Publisher::send_callback(std::shared_ptr<Message>, int status) {
  if (status == 0 || status == 1) --in_flight;
  if (status == 1) ++dropped;
}

}  // namespace kelvra
