/*
 * Finds a channel through the client, subscribes to it and rebuilds messages that may arrive split
 * into chunks before passing them to the message handle. Incoming data reaches data_callback only
 * through the gate: each callback copies the shared gate pointer and calls enter, and shutdown
 * closes that gate before unsubscribing. A negative leading index marks a whole message; otherwise
 * chunks are collected per 64-bit identifier in a ChunkList until every slot is filled, then
 * joined into one MultiBufferMessage. A restore hook repeats the lookup after reconnection and
 * clears channel, partial lists and error first.
 */
#include "kelvra/subscriber.h"

#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "kelvra/codec.h"

namespace kelvra {

namespace {

// Chunk header sizes: index; index and message id; plus total and chunk size.
constexpr size_t WHOLE_HEADER = 4;
// An index of 4 bytes plus an identifier of 8 bytes.
constexpr size_t CHUNK_HEADER = 12;
// CHUNK_HEADER plus an 8-byte total and a 4-byte chunk size, matching the integer, long, long,
// integer reads in data_callback.
constexpr size_t FIRST_CHUNK_HEADER = 24;
// Totals above this cannot be stored in the int length that ChunkList takes.
constexpr int64_t MAX_TOTAL_LENGTH = 2147483647;

// Bytes held by a list's stored chunks; a null slot counts as zero.
size_t held_bytes(const std::vector<std::shared_ptr<Message>>& chunks) {
  size_t total = 0;
  for (const auto& chunk : chunks) total += chunk ? chunk->get_length() : 0;
  return total;
}

}  // namespace

Subscriber::ChunkList::ChunkList(int length, int chunk_size)
    : chunk_size(chunk_size), length(length) {
  if (length <= 0 || chunk_size <= 0) throw std::invalid_argument("Chunk list needs a positive length and chunk size");
  // Slot count by rounding up, in 64-bit so length + chunk_size cannot overflow: length 10 with
  // chunk size 4 gives (10 + 3) / 4 = 3 slots.
  slot_count = static_cast<int>((static_cast<int64_t>(length) + chunk_size - 1) / chunk_size);
}

bool Subscriber::ChunkList::set_chunk(int index, std::shared_ptr<Message> chunk) {
  if (index < 0 || index >= slot_count || !chunk) return false;
  // Chunks must arrive in order: an index may replace a filled slot or append at size(), but never
  // leave a gap.
  if (index > 0 && (static_cast<size_t>(index) > size() || !(*this)[index - 1])) return false;
  // Exact slot lengths make the reassembled message exactly the declared length.
  int64_t offset = static_cast<int64_t>(index) * chunk_size;
  // Every slot but the last is exactly chunk_size long; for length 10 and chunk size 4, slot 2
  // starts at 8 and must hold 2 bytes.
  int64_t expected = index < slot_count - 1 ? chunk_size : length - offset;
  if (chunk->get_length() != static_cast<size_t>(expected)) return false;
  if (static_cast<size_t>(index) < size())
    (*this)[index] = std::move(chunk);
  else
    push_back(std::move(chunk));
  return true;
}

bool Subscriber::ChunkList::is_complete() const {
  // Complete once all slots exist; set_chunk never stores a null chunk.
  return size() == static_cast<size_t>(slot_count) && back() != nullptr;
}

Subscriber::Subscriber(std::shared_ptr<Client> client, const std::string& alias, const std::string& type,
                       DataCallback handle, int limit)
    : Subscriber(std::move(client), std::move(handle), limit) {
  start_lookup(alias, type);
}

Subscriber::Subscriber(std::shared_ptr<Client> client, DataCallback handle, int limit)
    : client(std::move(client)), limit(limit), gate(std::make_shared<Gate>(this)) {
  if (!this->client) throw std::invalid_argument("Subscriber needs a client");
  // Each callback holds the gate itself: the function object it runs in may
  // be released while it runs.
  std::shared_ptr<Gate> passage = gate;
  data_handle = create_data_callback([passage](std::shared_ptr<Message> message) {
    std::shared_ptr<Gate> held = passage;
    held->enter([&](Subscriber& self) { self.data_callback(std::move(message)); });
  });
  // Without a handle from the caller, whole messages go to on_message.
  message_handle = handle ? std::move(handle)
                          : create_data_callback([this](std::shared_ptr<Message> message) {
                              on_message(std::move(message));
                            });
}

void Subscriber::start_lookup(const std::string& alias, const std::string& type) {
  look_up(alias, type);
  // After a reconnection: a fresh lookup, and a subscription again unless
  // the application had paused reception.
  std::shared_ptr<Gate> passage = gate;
  restore_hook = std::make_shared<std::function<void()>>([passage, alias, type] {
    std::shared_ptr<Gate> held = passage;
    held->enter([&](Subscriber& self) {
      self.channel = -1;
      self.partial.clear();
      self.error.clear();
      self.look_up(alias, type);
    });
  });
  client->add_restore_hook(restore_hook);
}

void Subscriber::look_up(const std::string& alias, const std::string& type) {
  std::shared_ptr<Gate> passage = gate;
  client->lookup_channel(
      alias, type,
      [passage](std::shared_ptr<Dictionary> reply) {
        std::shared_ptr<Gate> held = passage;
        held->enter([&](Subscriber& self) { self.lookup_callback(std::move(reply)); });
      },
      true);
}

Subscriber::~Subscriber() { run_in_destructor("Subscriber", [this] { shutdown(); }); }

void Subscriber::shutdown() {
  // exchange makes only the first call proceed, so a second call from the destructor does nothing.
  if (shut_down.exchange(true)) return;
  gate->close();
  unsubscribe();
}

bool Subscriber::subscribe() {
  // A channel of 0 or less means no lookup has succeeded; wanted records the intent so
  // lookup_callback subscribes once a channel arrives.
  if (channel <= 0) return false;
  wanted = true;
  return client->subscribe(channel, data_handle);
}

bool Subscriber::unsubscribe() {
  if (channel <= 0) return false;
  wanted = false;
  return client->unsubscribe(channel, data_handle);
}

void Subscriber::lookup_callback(std::shared_ptr<Dictionary> reply) {
  if (reply->contains("error")) {
    error.set(*reply);
    on_error(std::runtime_error("Unable to find channel"));
  }
  // An error reply still reaches here: channel falls back to -1, subscribe then fails its channel
  // check, and on_ready runs either way.
  channel = reply->get<int>("channel", -1);
  if (wanted) subscribe();
  on_ready();
}

void Subscriber::data_callback(std::shared_ptr<Message> message) {
  // The handle is copied first: the callback may destroy this subscriber.
  size_t length = message->get_length();
  if (length < WHOLE_HEADER) return;
  // The whole-message header is read in place: a reader object per message
  // costs more than the read.
  int index;
  // The index is copied raw, in the machine's own byte order.
  message->copy_data(0, reinterpret_cast<unsigned char*>(&index), sizeof(index));
  if (index < 0) {
    DataCallback handle = message_handle;
    (*handle)(message_tail(message, WHOLE_HEADER));
    return;
  }
  if (length < CHUNK_HEADER) return;
  MessageReader reader(message);
  // Skips the index already read in place.
  reader.read_integer();
  int64_t id = reader.read_long();
  size_t header = index == 0 ? FIRST_CHUNK_HEADER : CHUNK_HEADER;

  // Subtracts the list's bytes before erasing and returns the next iterator, so the eviction loop
  // below can keep walking.
  auto forget = [this](std::map<int64_t, std::shared_ptr<ChunkList>>::iterator at) {
    partial_bytes -= held_bytes(*at->second);
    return partial.erase(at);
  };
  std::shared_ptr<ChunkList> list;
  auto entry = partial.find(id);
  if (entry != partial.end()) {
    list = entry->second;
    const size_t before = list->size();
    // A chunk that is too short, out of order or the wrong length discards the whole partial
    // message.
    if (length < header || !list->set_chunk(index, message_tail(message, header))) {
      forget(entry);
      return;
    }
    // A replaced slot has the same length as before; only a new one adds.
    if (list->size() > before) partial_bytes += list->back()->get_length();
  } else {
    // An unknown identifier starts a list only with chunk 0 and its full header; later chunks of
    // forgotten messages are ignored.
    if (index != 0 || length < FIRST_CHUNK_HEADER) return;
    int64_t total = reader.read_long();
    int chunk_size = reader.read_integer();
    if (total <= 0 || total > MAX_TOTAL_LENGTH || chunk_size <= 0) return;
    // Once the count exceeds limit, the list with the smallest identifier goes.
    if (limit > 0 && partial.size() > static_cast<size_t>(limit)) forget(partial.begin());
    list = std::make_shared<ChunkList>(static_cast<int>(total), chunk_size);
    // Chunk 0 must have the length of slot 0: with total 10 and chunk size 4 that is 4 bytes.
    if (!list->set_chunk(0, message_tail(message, FIRST_CHUNK_HEADER))) return;
    entry = partial.emplace(id, list).first;
    partial_bytes += list->front()->get_length();
  }
  // Never-finished messages must not pile up: over the byte limit the others
  // go, oldest identifiers first.
  for (auto other = partial.begin(); partial_bytes > partial_byte_limit && other != partial.end();) {
    // The list just updated is skipped; eviction stops as soon as the byte count is back under the
    // limit.
    other = other == entry ? std::next(other) : forget(other);
  }
  if (!list->is_complete()) return;
  // A finished list leaves the map and the byte count before it is delivered.
  forget(entry);
  auto whole = std::make_shared<MultiBufferMessage>(
      any_container<std::shared_ptr<Buffer>>(std::vector<std::shared_ptr<Buffer>>(list->begin(), list->end())));
  DataCallback handle = message_handle;
  (*handle)(whole);
}

}  // namespace kelvra
