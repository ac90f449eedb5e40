// Framed stream transport over one non-blocking socket.
//
// Frame: the marker byte 0x0F, the payload length as a big-endian uint32,
// then the payload. StreamWriter queues whole messages in a bounded priority
// queue (a full queue drops its least urgent message and tells its sender);
// StreamReader parses frames however the bytes are split across reads.
//
//   StreamWriter writer(fd, 5000);
//   writer.add_message(message, 0, [](std::shared_ptr<Message>, int status) {});
//   while (!writer.write_messages() && writer.get_error() == 0) { /* poll */ }
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "kelvra/buffer.h"
#include "kelvra/minmaxheap.h"

namespace kelvra {

// status 0: the whole frame was handed to the socket; 1: dropped from a full queue.
using SendCallback = std::function<void(std::shared_ptr<Message>, int)>;

constexpr unsigned char FRAME_MARKER = 0x0F;
constexpr size_t FRAME_HEADER_SIZE = 5;
constexpr size_t MAX_FRAME_PAYLOAD = 1048576;
constexpr size_t TRANSFER_BUFFER_SIZE = 2097152;

// Sends whole messages as frames, most urgent first. Not thread-safe: callers
// that share a writer lock around it. Error codes: 0 none, -1 I/O failure (or
// a message yielding fewer bytes than its length), -2 the socket accepted
// nothing. Any error is final. Overflow: a full queue drops the least urgent
// message, the latest among equals. A queued message's bytes must not change
// until its frame is out: large blocks are sent from the message's own memory.
class StreamWriter {
 public:
  struct MessageContainer {
    std::shared_ptr<Message> message;
    int priority = 0;
    long sequence = 0;
    SendCallback callback;
  };

  // The queue holds at most limit messages besides the one in progress; with
  // limit 0 every message added to a busy writer is dropped.
  StreamWriter(int fd, size_t limit);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues the message; an idle writer starts sending at once (the callback
  // may run with status 0 before this returns). false when a message was
  // dropped, which may be this one or a less urgent one queued earlier.
  bool add_message(std::shared_ptr<Message> message, int priority, SendCallback callback);
  // As add_message, but an idle writer does not start: the message waits for
  // the next write_messages(). Lets an owner that is routing a batch of input
  // coalesce everything it queued into few sends. Same drop rule and counts.
  bool queue_message(std::shared_ptr<Message> message, int priority, SendCallback callback);
  // Sends as much as the socket takes. true when nothing is left to write;
  // false when the socket would block or failed (tell apart by get_error()).
  bool write_messages();

  int get_error() const { return error; }
  size_t get_written_data() const { return written_data; }
  size_t get_dropped_data() const { return dropped_data; }
  // Queued messages, not counting the one in progress.
  int get_queue_size() const;
  int get_queue_limit() const;
  // Payload bytes queued, not counting the message in progress.
  size_t get_queued_bytes() const { return queue.byte_size(); }
  // Besides its count limit the queue holds at most this many payload bytes
  // (unlimited by default); beyond it the same least-urgent messages drop.
  void set_byte_limit(size_t bytes) { byte_limit = bytes; }
  // Whether the batch storage (transfer buffer, bookkeeping) stays allocated
  // while nothing is left to send. Given back by default, so that idle
  // connections cost little; a single busy connection keeps it, since
  // freeing and refaulting 64 KiB between bursts costs more than the sends.
  void keep_storage(bool keep) { storage_kept = keep; }
  size_t get_byte_limit() const { return byte_limit; }
  // No frame in progress, nothing queued and no callback pending: the next
  // add_message starts sending at once.
  bool is_idle() const;

  static bool comparator(const MessageContainer& a, const MessageContainer& b);

 private:
  // Where a loaded frame ends: its stream offset (counted like written data)
  // and how much of the segment list and transfer buffer it uses, so frames
  // behind it can be taken back out.
  struct Mark {
    size_t end = 0;
    size_t segments = 0;
    size_t arena = 0;
    const unsigned char* last_end = nullptr;  // end of the last segment then
  };
  // A frame loaded behind the current one.
  struct Follower {
    MessageContainer container;
    Mark mark;
  };
  using Compare = bool (*)(const MessageContainer&, const MessageContainer&);

  // The bounded queue ordered by comparator: a min-max heap for messages that
  // arrive out of order, plus an ascending run for the usual arrivals in order
  // (equal priorities), which cost O(1) instead of O(log limit). Order, drop
  // victim and size are those of one min-max heap holding both. Storage
  // follows the contents, so an empty queue holds almost nothing.
  class SendQueue {
   public:
    explicit SendQueue(size_t limit);
    size_t size() const { return heap.size() + run.size(); }
    size_t limit() const { return maximum; }
    bool empty() const { return size() == 0; }
    // Payload bytes of the queued messages.
    size_t byte_size() const { return bytes; }
    // The smallest container; the queue must not be empty.
    const MessageContainer& top() const;
    MessageContainer pop();
    // Removes the largest container (the next drop victim); not empty.
    MessageContainer pop_largest();
    // Bounded insertion: when full, the larger of x and the largest queued
    // container is moved into dropped and true returned.
    bool push(MessageContainer x, MessageContainer& dropped);
    // Returns a container taken out by pop(); there is always room for it.
    void put_back(MessageContainer x);

   private:
    bool top_is_run() const;
    void count_out(const MessageContainer& x);

    bounded_priority_queue<MessageContainer, std::vector<MessageContainer>, Compare> heap;
    std::deque<MessageContainer> run;  // ascending
    size_t maximum;
    size_t bytes = 0;
  };

  bool enqueue(MessageContainer&& container, bool start);
  // Sends the current frame and those batched behind it; true once all are out.
  bool process_message();
  // Starts the current message: its header becomes the first bytes to load.
  void reset();
  // Adds bytes [position, position + count) of message to the segment list,
  // pointing at large contiguous blocks and copying the rest into the transfer
  // buffer. Stops early (returning the bytes added) when the buffer or the
  // segment list is full; -1 when the message yields no bytes where it should.
  long load(const Message& message, size_t position, size_t count);
  void add_segment(const unsigned char* data, size_t length);
  Mark mark() const;
  // Takes every segment added after m back out.
  void truncate(const Mark& m);
  bool load_current();
  // Loads queued frames behind the fully loaded current one while they fit
  // whole and within the batch budget.
  void append_followers();
  // Adds a whole frame of length payload bytes behind the others; false (and
  // nothing added) when it does not fit.
  bool load_follower(const Message& message, size_t length);
  void restore_followers();
  void complete_current();
  // Runs the status-0 callbacks of completed frames, in order.
  void deliver();
  // Counts a dropped container and tells its sender.
  void drop(MessageContainer& dropped);
  // Sizes the transfer buffer for the next batch; only while nothing in the
  // segment list points into it. false when malloc fails.
  bool reserve_buffer();
  // Gives back the batch storage of a writer with nothing left to send.
  void release_storage();

  int fd;
  int error = 0;
  SendQueue queue;
  MessageContainer current;
  // Headers and copied bytes of the frames being sent; reused from the start
  // whenever every segment has gone out.
  unsigned char* transfer_buffer = nullptr;
  size_t transfer_capacity = 0;
  size_t buffer_fill = 0;
  // The last batch ran out of transfer buffer: the next one gets a larger one.
  bool buffer_short = false;
  bool storage_kept = false;
  size_t byte_limit = static_cast<size_t>(-1);
  // The bytes to send, in order: pieces of the transfer buffer and blocks of
  // the messages themselves; segments before segments_sent are out.
  std::vector<iovec> segments;
  size_t segments_sent = 0;
  // Stream offset just past the last byte added to segments.
  size_t loaded = 0;
  // Bytes of current (header included) added to segments, and its frame size.
  size_t message_position = 0;
  size_t message_length = 0;
  long sequence_counter = 0;
  size_t written_data = 0;
  size_t dropped_data = 0;
  Mark current_mark;  // valid once current is fully loaded
  std::vector<Follower> followers;
  size_t followers_done = 0;
  std::vector<MessageContainer> completed;
  size_t delivered = 0;
  // Bytes one send may offer: follows what the socket has been taking, since
  // frames it refuses go back into the queue and their loading is wasted.
  size_t batch_budget;
};

class FrameBlockPool;

// Turns the bytes of one socket back into messages. Error codes: 0 none,
// -1 read failure, bad frame length or allocation failure, -2 end of stream,
// -5 bad frame marker. Any error ends the connection; the reader is not used
// again afterwards.
class StreamReader {
 public:
  explicit StreamReader(int fd);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next complete message, or null when none is complete yet or on error.
  // Drains the socket until it would block when called repeatedly.
  std::shared_ptr<Message> read_message();
  void reset();
  // reset, and gives back the read buffer along with any bytes in it.
  void discard();
  int get_error() const { return error; }
  size_t get_read_data() const { return read_data; }
  // Bytes already read from the socket and not yet handed out as messages.
  bool has_buffered_input() const;
  // A frame has begun (header or payload bytes received) but is not complete.
  bool in_frame() const { return state != 0; }
  // Keeps the blocks of up to bytes of chunk-sized frames (32 KiB to 129 KiB)
  // once their messages are gone, for the next such frames: a stream of
  // large messages then reuses warm memory instead of faulting fresh pages
  // in for every chunk. Blocks come back from any thread. 0 keeps none (the
  // default). Call before the first read.
  void reuse_blocks(size_t bytes);

 private:
  std::shared_ptr<Message> process_buffer();
  // Allocates the read buffer when there is none (error -1 when malloc fails).
  bool reserve_buffer();
  // Called with the buffer fully parsed and filled bytes in the last read:
  // frees it when idle (0) or when it was too small (then it comes back larger).
  void release_buffer(size_t filled);
  // Allocates the block of a frame whose header is complete; false for an
  // invalid length (reported when the next byte is parsed) or, with error -1,
  // when malloc fails.
  bool allocate_payload();
  // Hands the filled block over to a new message and starts the next frame.
  std::shared_ptr<Message> complete_frame();

  int fd;
  int error = 0;
  int state = 0;
  unsigned char* payload = nullptr;
  size_t frame_size = 0;
  size_t received = 0;
  size_t read_data = 0;
  unsigned char* read_buffer = nullptr;
  size_t read_capacity = 64 * 1024;
  long read_length = 0;
  size_t read_position = 0;
  bool large_stream = false;  // the last frame was large
  std::shared_ptr<FrameBlockPool> pool;
  bool payload_pooled = false;  // payload came from pool and goes back there
};

}  // namespace kelvra
