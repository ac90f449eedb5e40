// Subscriber: receives the messages of one named channel, reassembled from
// the chunks a Publisher cut them into.
//
//   auto sub = std::make_shared<Subscriber>(client, "frames", "",
//       create_data_callback([](std::shared_ptr<Message> m) { ... }), 10);
//   // after the lookup reply the subscriber is subscribed; loop->wait() delivers.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvra/client.h"

namespace kelvra {

// Packets come from other processes: a packet too short for its header, a
// first chunk declaring a length or chunk size outside 1..2^31-1, a chunk
// outside its list or whose payload does not fill exactly its slot is
// dropped, together with the partial message it belongs to.
// Overflow: at most limit + 1 partial messages; a new one then evicts the
// smallest message identifier (limit <= 0: no bound). Besides, the chunks
// held may total at most the pending byte limit: beyond it the other partial
// messages go, smallest identifier first (the one growing is kept, so a single
// message of any size still completes).
class Subscriber {
 public:
  // The slots of one chunked message, filled strictly in index order.
  class ChunkList : public std::vector<std::shared_ptr<Message>> {
   public:
    // ceil(length / chunk_size) slots; both must be positive. Slots are
    // allocated as chunks arrive, so memory follows what was received.
    ChunkList(int length, int chunk_size);
    virtual ~ChunkList() = default;
    // false, storing nothing, for an index outside the slots, a predecessor
    // not yet stored, or a chunk whose length is not its slot's length
    // (chunk_size, or the remainder for the last slot). A stored index is replaced.
    bool set_chunk(int index, std::shared_ptr<Message> chunk);
    // Whether every slot is filled.
    bool is_complete() const;
    int get_slot_count() const { return slot_count; }

    int chunk_size;

   private:
    int length;
    int slot_count;
  };

  // Starts the lookup of alias at once (creating the channel, type may be
  // empty). handle receives complete messages; when empty, on_message does.
  Subscriber(std::shared_ptr<Client> client, const std::string& alias, const std::string& type,
             DataCallback handle, int limit);
  // Unsubscribes; partial messages are discarded. Safe with replies or
  // packets still on their way: they no longer reach this object.
  virtual ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Start / stop receiving; false before a successful lookup or when already
  // in that state.
  bool subscribe();
  bool unsubscribe();

  virtual void on_message(std::shared_ptr<Message> /*message*/) {}
  // Called once when the lookup fails ("Unable to find channel").
  virtual void on_error(const std::exception& /*error*/) {}
  // Why the lookup failed, as the daemon said it; empty while none failed.
  std::string get_error() const { return error.get(); }
  // Called after the lookup reply, also after on_error.
  virtual void on_ready() {}

  // -1 until the lookup reply sets it.
  int get_channel_id() const { return channel; }
  // Partial messages currently held.
  size_t get_pending_count() const { return partial.size(); }
  // Payload bytes of the chunks held for partial messages, and their bound.
  size_t get_pending_bytes() const { return partial_bytes; }
  void set_pending_byte_limit(size_t bytes) { partial_byte_limit = bytes; }
  static constexpr size_t DEFAULT_PENDING_BYTE_LIMIT = 256 * 1024 * 1024;

  // Internal targets of the lookup reply and of the client's data delivery.
  void lookup_callback(std::shared_ptr<Dictionary> reply);
  void data_callback(std::shared_ptr<Message> message);

 private:
  struct Anchor {
    Subscriber* self;
  };
  void look_up(const std::string& alias, const std::string& type);

  DataCallback data_handle;
  DataCallback message_handle;
  std::shared_ptr<Client> client;
  int channel = -1;
  LookupError error;
  int limit;
  std::map<int64_t, std::shared_ptr<ChunkList>> partial;
  size_t partial_bytes = 0;
  size_t partial_byte_limit = DEFAULT_PENDING_BYTE_LIMIT;
  // Callbacks hold it weakly; it dies first in the destructor.
  std::shared_ptr<Anchor> anchor;
  Client::RestoreHook restore_hook;
  // Whether reception is on, so a reconnection restores a paused subscriber paused.
  bool wanted = true;
};

}  // namespace kelvra
