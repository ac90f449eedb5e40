#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kelvra/stream.h"

namespace kelvra {

namespace {

// Bounds on how many bytes of further frames one send may carry behind the
// current one. Frames the socket does not take go back into the queue, so the
// budget follows what the socket has been accepting.
constexpr size_t MIN_BATCH = 64 * 1024;
constexpr size_t START_BATCH = 256 * 1024;
// Unsent bytes moved to the front of the transfer buffer to make room for a batch.
constexpr size_t COMPACT_LIMIT = 64 * 1024;

void put_header(unsigned char* destination, size_t length) {
  destination[0] = FRAME_MARKER;
  destination[1] = static_cast<unsigned char>(length >> 24);
  destination[2] = static_cast<unsigned char>(length >> 16);
  destination[3] = static_cast<unsigned char>(length >> 8);
  destination[4] = static_cast<unsigned char>(length);
}

}  // namespace

StreamWriter::SendQueue::SendQueue(size_t limit) : heap(limit, &StreamWriter::comparator), run(limit) {}

bool StreamWriter::SendQueue::top_is_run() const {
  if (run_count == 0) return false;
  return heap.empty() || comparator(run_at(0), heap.top());
}

const StreamWriter::MessageContainer& StreamWriter::SendQueue::top() const {
  return top_is_run() ? run_at(0) : heap.top();
}

StreamWriter::MessageContainer StreamWriter::SendQueue::pop() {
  if (!top_is_run()) return heap.pop();
  MessageContainer& slot = run_at(0);
  MessageContainer result = std::move(slot);
  slot = MessageContainer();
  run_head = run_head + 1 == run.size() ? 0 : run_head + 1;
  --run_count;
  return result;
}

bool StreamWriter::SendQueue::push(MessageContainer x, MessageContainer& dropped) {
  if (size() == limit()) {
    // The largest queued container is the run's last or the heap's bottom.
    // A queue of limit 0 has none and drops every container.
    bool victim_in_run = run_count > 0 && (heap.empty() || comparator(heap.bottom(), run_at(run_count - 1)));
    if (limit() == 0 || !comparator(x, victim_in_run ? run_at(run_count - 1) : heap.bottom())) {
      dropped = std::move(x);
      return true;
    }
    if (victim_in_run) {
      MessageContainer& slot = run_at(--run_count);
      dropped = std::move(slot);
      slot = MessageContainer();
    } else {
      dropped = heap.popmax();
    }
    push(std::move(x), dropped);  // room now: drops nothing, leaves dropped alone
    return true;
  }
  if (run_count == 0 || !comparator(x, run_at(run_count - 1))) {
    run_at(run_count++) = std::move(x);
    return false;
  }
  MessageContainer unused;
  heap.push(std::move(x), unused);
  return false;
}

void StreamWriter::SendQueue::put_back(MessageContainer x) {
  if (run_count == 0 || comparator(x, run_at(0))) {
    run_head = run_head == 0 ? run.size() - 1 : run_head - 1;
    ++run_count;
    run_at(0) = std::move(x);
    return;
  }
  MessageContainer unused;
  heap.push(std::move(x), unused);
}

StreamWriter::StreamWriter(int fd, size_t limit)
    : fd(fd),
      queue(limit),
      transfer_buffer(static_cast<unsigned char*>(std::malloc(TRANSFER_BUFFER_SIZE))),
      batch_budget(START_BATCH) {
  if (transfer_buffer == nullptr) throw std::bad_alloc();
}

StreamWriter::~StreamWriter() { std::free(transfer_buffer); }

bool StreamWriter::comparator(const MessageContainer& a, const MessageContainer& b) {
  return a.priority < b.priority || (a.priority == b.priority && a.sequence < b.sequence);
}

int StreamWriter::get_queue_size() const { return static_cast<int>(queue.size()); }

int StreamWriter::get_queue_limit() const { return static_cast<int>(queue.limit()); }

bool StreamWriter::is_idle() const {
  return !current.message && queue.empty() && completed.empty();
}

bool StreamWriter::add_message(std::shared_ptr<Message> message, int priority, SendCallback callback) {
  return enqueue(MessageContainer{std::move(message), priority, sequence_counter++, std::move(callback)},
                 true);
}

bool StreamWriter::queue_message(std::shared_ptr<Message> message, int priority, SendCallback callback) {
  return enqueue(MessageContainer{std::move(message), priority, sequence_counter++, std::move(callback)},
                 false);
}

bool StreamWriter::enqueue(MessageContainer&& container, bool start) {
  // While callbacks of sent frames run the writer counts as busy, so a message
  // added from a callback is queued rather than started.
  if (is_idle()) {
    current = std::move(container);
    reset();
    if (start) write_messages();
    return true;
  }
  MessageContainer dropped;
  if (!queue.push(std::move(container), dropped)) return true;
  if (dropped.message) dropped_data += dropped.message->get_length();
  if (dropped.callback) dropped.callback(dropped.message, 1);
  return false;
}

void StreamWriter::reset() {
  if (!current.message) return;
  message_length = current.message->get_length();
  message_position = 0;
  put_header(transfer_buffer, message_length);
  buffer_position = 0;
  buffer_fill = FRAME_HEADER_SIZE;
  current_end = FRAME_HEADER_SIZE;
}

bool StreamWriter::write_messages() {
  deliver();
  for (;;) {
    if (!current.message) {
      // A container without a message carries nothing to send; skip it.
      while (!current.message && !queue.empty()) current = queue.pop();
      if (!current.message) {
        current = MessageContainer();
        return true;
      }
      reset();
    }
    bool sent = process_message();
    deliver();
    if (!sent) return false;
  }
}

void StreamWriter::deliver() {
  // Indexing (not iterating) because a callback may add messages or even call
  // write_messages again, which continues delivering from the same position.
  while (delivered < completed.size()) {
    MessageContainer& entry = completed[delivered++];
    SendCallback callback = std::move(entry.callback);
    std::shared_ptr<Message> message = std::move(entry.message);
    if (callback) callback(std::move(message), 0);
  }
  completed.clear();
  delivered = 0;
}

bool StreamWriter::load_current() {
  if (message_position >= message_length) return true;
  if (buffer_fill == TRANSFER_BUFFER_SIZE) return true;
  size_t n = std::min(message_length - message_position, TRANSFER_BUFFER_SIZE - buffer_fill);
  size_t copied = current.message->copy_data(message_position, transfer_buffer + buffer_fill, n);
  if (copied == 0) {
    // The message shrank below the length its header announced: the frame can
    // never be completed and the stream is corrupt from here on.
    error = -1;
    return false;
  }
  buffer_fill += copied;
  message_position += copied;
  if (message_position == message_length) current_end = buffer_fill;
  return true;
}

void StreamWriter::append_followers() {
  size_t unsent = buffer_fill - buffer_position;
  if (buffer_position > 0 && unsent <= COMPACT_LIMIT &&
      TRANSFER_BUFFER_SIZE - buffer_fill < batch_budget) {
    std::memmove(transfer_buffer, transfer_buffer + buffer_position, unsent);
    current_end -= buffer_position;
    buffer_fill = unsent;
    buffer_position = 0;
  }
  while (!queue.empty()) {
    const MessageContainer& next = queue.top();
    if (!next.message) {
      queue.pop();
      continue;
    }
    size_t length = next.message->get_length();
    size_t frame = FRAME_HEADER_SIZE + length;
    if (frame > TRANSFER_BUFFER_SIZE - buffer_fill || unsent + frame > batch_budget) break;
    unsigned char* destination = transfer_buffer + buffer_fill;
    put_header(destination, length);
    if (length > 0 &&
        next.message->copy_data(0, destination + FRAME_HEADER_SIZE, length) != length) {
      break;  // Left queued: it becomes current later and is sent byte by byte.
    }
    buffer_fill += frame;
    unsent += frame;
    followers.push_back(Follower{queue.pop(), buffer_fill});
  }
}

void StreamWriter::restore_followers() {
  if (followers_done == followers.size()) {
    followers.clear();
    followers_done = 0;
    return;
  }
  // Nothing of these frames reached the socket: they go back into the queue,
  // which had room for them when they were taken out, and stay candidates for
  // dropping exactly as if they had never left it.
  for (size_t i = followers.size(); i-- > followers_done;) queue.put_back(std::move(followers[i].container));
  buffer_fill = current_end;
  followers.clear();
  followers_done = 0;
}

void StreamWriter::complete_current() {
  completed.push_back(std::move(current));
  if (followers_done < followers.size()) {
    Follower& next = followers[followers_done++];
    current = std::move(next.container);
    current_end = next.end;
    message_length = message_position = current.message->get_length();
  } else {
    current = MessageContainer();
    followers.clear();
    followers_done = 0;
  }
}

bool StreamWriter::process_message() {
  // Frames are packed back to back into the transfer buffer so one send
  // carries many small ones; a frame counts as sent once the socket has taken
  // its last byte. Only frames offered to the socket in this call leave the
  // queue, and those it does not take go back before this returns.
  bool batching = !blocked;
  for (;;) {
    if (!current.message) return true;
    if (buffer_position == buffer_fill) {
      buffer_position = 0;
      buffer_fill = 0;
      current_end = 0;
    }
    if (!load_current()) {
      restore_followers();
      return false;
    }
    if (batching && message_position == message_length && followers.empty() && !queue.empty()) {
      append_followers();
    }
    size_t want = buffer_fill - buffer_position;
    if (want == 0) {
      complete_current();
      continue;
    }
    errno = 0;
    ssize_t result = send(fd, transfer_buffer + buffer_position, want, MSG_NOSIGNAL);
    if (result < 0) {
      restore_followers();
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked = true;
      } else {
        error = -1;
      }
      return false;
    }
    if (result == 0) {
      restore_followers();
      error = -2;
      return false;
    }
    size_t taken = static_cast<size_t>(result);
    buffer_position += taken;
    written_data += taken;
    while (current.message && message_position == message_length && current_end <= buffer_position) {
      complete_current();
    }
    if (taken < want) {
      restore_followers();
      batching = false;
      blocked = true;
      batch_budget = std::max(MIN_BATCH, std::min(TRANSFER_BUFFER_SIZE, 2 * taken));
    } else {
      blocked = false;
      batching = true;
      if (want * 2 > batch_budget) batch_budget = std::min(TRANSFER_BUFFER_SIZE, batch_budget * 2);
    }
  }
}

}  // namespace kelvra
