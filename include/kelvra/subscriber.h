// Subscriber: receives the messages of one named channel, reassembled from
// the chunks a Publisher cut them into.
//
//   auto sub = std::make_shared<Subscriber>(client, "frames", "",
//       create_data_callback([](std::shared_ptr<Message> m) { ... }), 10);
//   // after the lookup reply the subscriber is subscribed; loop->wait() delivers.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvra/callback_gate.h"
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
  // shutdown(); partial messages are discarded. Safe with replies or
  // packets still on their way: they no longer reach this object. Never
  // throws: a failure to unsubscribe is reported on stderr.
  virtual ~Subscriber();
  // Stops every callback into this object, waiting for one that runs on
  // another thread, then unsubscribes. Idempotent; may throw what sending the
  // unsubscribe command throws (an observer's error). A derived class whose
  // overrides a callback can reach calls it first thing in its destructor.
  void shutdown();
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

 protected:
  // For a derived class whose overrides a loop on another thread may call:
  // constructs without the lookup, which the derived constructor starts with
  // start_lookup() once the object is complete. Otherwise the reply could
  // reach on_message of an object still under construction.
  Subscriber(std::shared_ptr<Client> client, DataCallback handle, int limit);
  void start_lookup(const std::string& alias, const std::string& type);

 private:
  using Gate = CallbackGate<Subscriber>;
  void look_up(const std::string& alias, const std::string& type);

  DataCallback data_handle;
  DataCallback message_handle;
  std::shared_ptr<Client> client;
  std::atomic<int> channel{-1};
  LookupError error;
  int limit;
  std::map<int64_t, std::shared_ptr<ChunkList>> partial;
  size_t partial_bytes = 0;
  size_t partial_byte_limit = DEFAULT_PENDING_BYTE_LIMIT;
  // Every callback into this object passes it; shutdown() closes it.
  std::shared_ptr<Gate> gate;
  std::atomic<bool> shut_down{false};
  Client::RestoreHook restore_hook;
  // Whether reception is on, so a reconnection restores a paused subscriber paused.
  std::atomic<bool> wanted{true};
};

}  // namespace kelvra
