// Publisher: sends messages to one named channel, each behind a chunk header,
// cutting messages longer than the chunk size into chunks of their own.
//
//   Publisher pub(client, "frames", "image", 4, 131072);
//   // after on_ready():
//   MessageWriter writer;  writer.write_integer(1);
//   pub.send_message(writer);
//
// Whole message: [int32 -1][bytes]. Chunk i of n: [int32 i][int64 id]
// ([int64 total][int32 chunk size] in chunk 0 only)[up to chunk size bytes].
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kelvra/callback_gate.h"
#include "kelvra/client.h"
#include "kelvra/codec.h"

namespace kelvra {

// Keeps every packet within the reader's frame limit: 4-byte channel
// identifier + 24-byte first chunk header + chunk.
constexpr uint64_t MAX_CHUNK_SIZE = MAX_FRAME_PAYLOAD - 28;
// Chunk offsets and the receiver's length are int32.
constexpr uint64_t MAX_MESSAGE_LENGTH = 2147483647;

// Any thread may publish: the in-flight count is taken atomically, the rest
// relies on the client's lock. Overflow: with a positive limit, a message is
// refused (false) while limit messages are in flight.
class Publisher {
 public:
  // A read-only window [offset, offset + length) of another message, which it
  // keeps alive. Not checked against the message's length. Its bytes go out
  // straight from the message's memory where the message allows it.
  class ProxyBuffer : public BufferWindow {
   public:
    // Throws std::invalid_argument for a null message.
    ProxyBuffer(std::shared_ptr<Message> message, uint64_t offset, uint64_t length);
    ~ProxyBuffer() override = default;
  };

  // Starts the lookup at once. limit <= 0: no in-flight limit. Throws
  // std::invalid_argument for a chunk size of 0 or above MAX_CHUNK_SIZE.
  Publisher(std::shared_ptr<Client> client, const std::string& alias, const std::string& type,
            int limit, uint64_t chunk_size);
  // shutdown(). Safe with a reply or packets still queued: their callbacks
  // no longer reach this object. Sends nothing.
  virtual ~Publisher();
  // Stops every callback into this object, waiting for one that runs on
  // another thread. Idempotent.
  void shutdown();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Takes over the malloc'd block (freed when the message goes, at once if
  // refused) unless the channel is not resolved yet or the client is
  // disconnected: then false and the block stays the caller's.
  bool send_message(unsigned char* data, int length);
  // Takes over the writer's bytes without copying, unless accepts_messages()
  // is false or the message is too long: then false and the writer is
  // untouched, so the caller may retry with it. Throws std::invalid_argument
  // for a writer whose bytes an earlier send took.
  bool send_message(MessageWriter& writer);
  // Copies length bytes and sends them; refuses as send_message_internal.
  // A message that fits one packet is copied behind the packet's header into
  // a single block (same bytes on the wire, one allocation instead of six)
  // and goes to the client without send_message_internal, so an override of
  // that does not see it.
  bool send_copy(const unsigned char* data, size_t length);
  // Frames and queues message. false before the lookup, after a failed one
  // (see get_error()), while the client is disconnected, at the in-flight
  // limit, for a message above MAX_MESSAGE_LENGTH bytes, and when the
  // client's full queue dropped the message (or one of its chunks) at once.
  // true: every packet is queued; see get_dropped() for later losses.
  virtual bool send_message_internal(std::shared_ptr<Message> message, int channel);
  // Channel resolved, client connected and below the in-flight limit.
  bool accepts_messages() const;
  // As accepts_messages(), but at the in-flight limit it first writes the
  // client's held output (see Client::flush): a burst held for coalescing
  // must not be what refuses the next message.
  bool make_room();
  // The last packet of each message reports here; statuses 0 and 1 end it.
  void send_callback(std::shared_ptr<Message> message, int status);

  // -1 until a successful lookup reply.
  int get_channel_id() const { return channel; }
  int get_in_flight() const { return in_flight; }
  // The in-flight limit given at construction; <= 0 for none.
  int get_limit() const { return limit; }
  uint64_t get_chunk_size() const { return chunk_size; }
  // Called after a successful lookup reply; a failed lookup leaves the
  // publisher inert, with the daemon's reason in get_error().
  virtual void on_ready() {}
  // Why the lookup failed, as the daemon said it; empty while none failed.
  std::string get_error() const { return error.get(); }
  // Messages the client's full queue dropped (status 1 of their last packet,
  // or a chunk refused while sending): lost although they were handed over.
  uint64_t get_dropped() const { return dropped; }

  // Internal target of the lookup reply.
  void lookup_callback(const std::string& alias, std::shared_ptr<Dictionary> reply);

 private:
  using Gate = CallbackGate<Publisher>;
  SendCallback completion();
  void look_up(const std::string& alias, const std::string& type);
  // Takes one in-flight slot unless the limit is reached.
  bool reserve();

  std::shared_ptr<Client> client;
  std::atomic<int> channel{-1};
  int limit;
  std::atomic<int> in_flight{0};
  std::atomic<uint64_t> dropped{0};
  LookupError error;
  uint64_t chunk_size;
  std::function<int64_t()> next_message_id;
  // Every callback into this object passes it; shutdown() closes it.
  std::shared_ptr<Gate> gate;
  Client::RestoreHook restore_hook;
};

}  // namespace kelvra
