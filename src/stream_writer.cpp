#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "kelvra/stream.h"

namespace kelvra {

namespace {

// Bounds on how many bytes of further frames one send may carry behind the
// current one. Frames the socket does not take go back into the queue, so the
// budget for copied bytes follows what the socket has been accepting.
constexpr size_t MIN_BATCH = 64 * 1024;
constexpr size_t START_BATCH = 256 * 1024;
// Contiguous payload blocks from this size on are sent from the message's own
// memory; smaller pieces are cheaper to copy next to their header.
constexpr size_t DIRECT_MIN = 1024;
// Also the most frames batched behind the current one: the bookkeeping of a
// batch of tiny frames then stays in cache and a send still carries many.
constexpr size_t MAX_SEGMENTS = IOV_MAX;
// The transfer buffer starts at this size and doubles while batches run out
// of it; a writer with nothing left to send gives it back.
constexpr size_t MIN_TRANSFER = 64 * 1024;
// Bookkeeping vectors up to this many entries stay allocated when idle.
constexpr size_t KEPT_ENTRIES = 64;

template <typename T>
void trim(std::vector<T>& entries) {
  if (entries.empty() && entries.capacity() > KEPT_ENTRIES) std::vector<T>().swap(entries);
}

void put_header(unsigned char* destination, size_t length) {
  destination[0] = FRAME_MARKER;
  destination[1] = static_cast<unsigned char>(length >> 24);
  destination[2] = static_cast<unsigned char>(length >> 16);
  destination[3] = static_cast<unsigned char>(length >> 8);
  destination[4] = static_cast<unsigned char>(length);
}

// The bytes of buffer from position on that lie in one block of memory: their
// address, with run set to how many follow in that block. Only types whose
// copy_data is known to copy from such a block qualify (exact types, not
// subclasses; windows, whose copying is final, through their inner buffer);
// for anything else null, with run set to the bytes up to the end of the
// innermost part holding position.
const unsigned char* contiguous(const Buffer& buffer, size_t position, size_t& run) {
  const std::type_info& type = typeid(buffer);
  if (type == typeid(BufferedMessage) || type == typeid(MemoryBuffer)) {
    const auto& memory = dynamic_cast<const MemoryBuffer&>(buffer);
    run = memory.get_length() - position;
    return memory.get_buffer() + position;
  }
  if (type == typeid(MultiBufferMessage)) {
    for (const auto& member : dynamic_cast<const MultiBufferMessage&>(buffer).get_buffers()) {
      size_t length = member->get_length();
      if (position < length) return contiguous(*member, position, run);
      position -= length;
    }
    run = 0;
    return nullptr;
  }
  if (type == typeid(OffsetBufferMessage)) {
    const auto& view = dynamic_cast<const OffsetBufferMessage&>(buffer);
    return contiguous(*view.get_inner(), view.get_offset() + position, run);
  }
  if (const auto* window = dynamic_cast<const BufferWindow*>(&buffer)) {
    // Its copying is final, so any subclass copies from the inner buffer too.
    const size_t length = window->get_length();
    // A window reaching past its inner buffer has no bytes there to point at.
    if (position >= length || window->get_offset() + position >= window->get_inner()->get_length()) {
      run = 0;
      return nullptr;
    }
    const unsigned char* block = contiguous(*window->get_inner(), window->get_offset() + position, run);
    run = std::min(run, length - position);
    return block;
  }
  run = buffer.get_length() - position;
  return nullptr;
}

}  // namespace

StreamWriter::SendQueue::SendQueue(size_t limit) : heap(limit, &StreamWriter::comparator), maximum(limit) {}

bool StreamWriter::SendQueue::top_is_run() const {
  if (run.empty()) return false;
  return heap.empty() || comparator(run.front(), heap.top());
}

const StreamWriter::MessageContainer& StreamWriter::SendQueue::top() const {
  return top_is_run() ? run.front() : heap.top();
}

void StreamWriter::SendQueue::count_out(const MessageContainer& x) {
  if (x.message) bytes -= x.message->get_length();
}

StreamWriter::MessageContainer StreamWriter::SendQueue::pop() {
  MessageContainer result;
  if (top_is_run()) {
    result = std::move(run.front());
    run.pop_front();
  } else {
    result = heap.pop();
  }
  count_out(result);
  return result;
}

StreamWriter::MessageContainer StreamWriter::SendQueue::pop_largest() {
  MessageContainer result;
  if (!run.empty() && (heap.empty() || comparator(heap.bottom(), run.back()))) {
    result = std::move(run.back());
    run.pop_back();
  } else {
    result = heap.popmax();
  }
  count_out(result);
  return result;
}

bool StreamWriter::SendQueue::push(MessageContainer x, MessageContainer& dropped) {
  if (size() == limit()) {
    // The largest queued container is the run's last or the heap's bottom.
    // A queue of limit 0 has none and drops every container.
    bool victim_in_run = !run.empty() && (heap.empty() || comparator(heap.bottom(), run.back()));
    if (limit() == 0 || !comparator(x, victim_in_run ? run.back() : heap.bottom())) {
      dropped = std::move(x);
      return true;
    }
    dropped = pop_largest();
    push(std::move(x), dropped);  // room now: drops nothing, leaves dropped alone
    return true;
  }
  // Counted once stored: a failed allocation leaves the count as it was.
  const size_t length = x.message ? x.message->get_length() : 0;
  if (run.empty() || !comparator(x, run.back())) {
    run.push_back(std::move(x));
  } else {
    MessageContainer unused;
    heap.push(std::move(x), unused);
  }
  bytes += length;
  return false;
}

void StreamWriter::SendQueue::put_back(MessageContainer x) {
  const size_t length = x.message ? x.message->get_length() : 0;
  if (run.empty() || comparator(x, run.front())) {
    run.push_front(std::move(x));
  } else {
    MessageContainer unused;
    heap.push(std::move(x), unused);
  }
  bytes += length;
}

StreamWriter::StreamWriter(int fd, size_t limit) : fd(fd), queue(limit), batch_budget(START_BATCH) {}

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
  bool lost = queue.push(std::move(container), dropped);
  if (lost) drop(dropped);
  // The byte budget drops by the same rule as the count limit: least urgent
  // first, which for equal priorities is the newest, often this message.
  while (queue.byte_size() > byte_limit && !queue.empty()) {
    MessageContainer victim = queue.pop_largest();
    drop(victim);
    lost = true;
  }
  return !lost;
}

void StreamWriter::drop(MessageContainer& dropped) {
  if (dropped.message) dropped_data += dropped.message->get_length();
  if (dropped.callback) dropped.callback(dropped.message, 1);
}

bool StreamWriter::reserve_buffer() {
  size_t wanted = transfer_capacity == 0 ? MIN_TRANSFER : transfer_capacity;
  if (buffer_short && transfer_buffer != nullptr) wanted = std::min(TRANSFER_BUFFER_SIZE, transfer_capacity * 2);
  buffer_short = false;
  if (transfer_buffer != nullptr && wanted == transfer_capacity) return true;
  auto* fresh = static_cast<unsigned char*>(std::malloc(wanted));
  if (fresh == nullptr) {
    if (transfer_buffer != nullptr) return true;  // the old size still works
    error = -1;
    return false;
  }
  std::free(transfer_buffer);
  transfer_buffer = fresh;
  transfer_capacity = wanted;
  return true;
}

void StreamWriter::release_storage() {
  if (storage_kept || !segments.empty()) return;
  std::free(transfer_buffer);
  transfer_buffer = nullptr;
  transfer_capacity = 0;
  buffer_short = false;
  trim(segments);
  trim(followers);
  trim(completed);
}

void StreamWriter::reset() {
  if (!current.message) return;
  message_length = FRAME_HEADER_SIZE + current.message->get_length();
  message_position = 0;
}

bool StreamWriter::write_messages() {
  deliver();
  for (;;) {
    if (!current.message) {
      // A container without a message carries nothing to send; skip it.
      while (!current.message && !queue.empty()) current = queue.pop();
      if (!current.message) {
        current = MessageContainer();
        release_storage();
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
    if (!entry.callback) continue;
    SendCallback callback = std::move(entry.callback);
    std::shared_ptr<Message> message = std::move(entry.message);
    callback(std::move(message), 0);
  }
  completed.clear();
  delivered = 0;
}

void StreamWriter::add_segment(const unsigned char* data, size_t length) {
  // Bytes that continue the last unsent segment in memory extend it: a run of
  // small frames copied back to back goes out as one piece.
  if (segments.size() > segments_sent) {
    iovec& last = segments.back();
    if (static_cast<const unsigned char*>(last.iov_base) + last.iov_len == data) {
      last.iov_len += length;
      return;
    }
  }
  segments.push_back(iovec{const_cast<unsigned char*>(data), length});
}

long StreamWriter::load(const Message& message, size_t position, size_t count) {
  size_t added = 0;
  while (added < count) {
    const size_t at = position + added;
    const size_t wanted = count - added;
    size_t copy = wanted;
    if (wanted >= DIRECT_MIN) {
      size_t run;
      const unsigned char* block = contiguous(message, at, run);
      if (block != nullptr && run >= DIRECT_MIN) {
        if (segments.size() >= MAX_SEGMENTS) break;
        size_t n = std::min(run, wanted);
        add_segment(block, n);
        added += n;
        continue;
      }
      // Copy up to the next block worth sending in place.
      copy = run;
      while (run > 0 && copy < wanted && copy < transfer_capacity) {
        block = contiguous(message, at + copy, run);
        if (block != nullptr && run >= DIRECT_MIN) break;
        copy += run;
      }
      copy = copy == 0 ? wanted : std::min(copy, wanted);
    }
    size_t n = std::min(copy, transfer_capacity - buffer_fill);
    if (n == 0) {
      buffer_short = true;
      break;
    }
    if (segments.size() >= MAX_SEGMENTS) {
      const iovec& last = segments.back();
      bool extends = segments.size() > segments_sent &&
                     static_cast<const unsigned char*>(last.iov_base) + last.iov_len == transfer_buffer + buffer_fill;
      if (!extends) break;
    }
    size_t copied = message.copy_data(at, transfer_buffer + buffer_fill, n);
    if (copied == 0) return -1;
    add_segment(transfer_buffer + buffer_fill, copied);
    buffer_fill += copied;
    added += copied;
  }
  return static_cast<long>(added);
}

bool StreamWriter::load_current() {
  if (message_position == message_length) return true;
  if (message_position == 0) {
    if (segments.size() >= MAX_SEGMENTS) return true;
    if (transfer_capacity - buffer_fill < FRAME_HEADER_SIZE) {
      buffer_short = true;
      return true;
    }
    put_header(transfer_buffer + buffer_fill, message_length - FRAME_HEADER_SIZE);
    add_segment(transfer_buffer + buffer_fill, FRAME_HEADER_SIZE);
    buffer_fill += FRAME_HEADER_SIZE;
    message_position = FRAME_HEADER_SIZE;
    loaded += FRAME_HEADER_SIZE;
  }
  long added = load(*current.message, message_position - FRAME_HEADER_SIZE, message_length - message_position);
  if (added < 0) {
    // The message holds fewer bytes than its length (and the header already
    // sent for it) announced: the frame can never be completed.
    error = -1;
    return false;
  }
  message_position += static_cast<size_t>(added);
  loaded += static_cast<size_t>(added);
  if (message_position == message_length) current_mark = mark();
  return true;
}

StreamWriter::Mark StreamWriter::mark() const {
  Mark m;
  m.end = loaded;
  m.segments = segments.size();
  m.arena = buffer_fill;
  if (!segments.empty()) {
    const iovec& last = segments.back();
    m.last_end = static_cast<const unsigned char*>(last.iov_base) + last.iov_len;
  }
  return m;
}

void StreamWriter::truncate(const Mark& m) {
  segments.resize(m.segments);
  if (!segments.empty()) {
    // The last kept segment may have been extended by bytes of later frames.
    iovec& last = segments.back();
    last.iov_len = static_cast<size_t>(m.last_end - static_cast<const unsigned char*>(last.iov_base));
  }
  buffer_fill = m.arena;
  loaded = m.end;
}

void StreamWriter::append_followers() {
  size_t unsent = loaded - written_data;
  while (!queue.empty()) {
    const MessageContainer& next = queue.top();
    if (!next.message) {
      queue.pop();
      continue;
    }
    size_t length = next.message->get_length();
    if (unsent + FRAME_HEADER_SIZE + length > batch_budget) break;
    if (transfer_capacity - buffer_fill < FRAME_HEADER_SIZE + std::min(length, DIRECT_MIN)) {
      buffer_short = true;
      break;
    }
    if (segments.size() >= MAX_SEGMENTS || followers.size() >= MAX_SEGMENTS) break;
    if (length < DIRECT_MIN) {
      // A small frame is copied whole next to its header, usually extending
      // the segment of the frames before it.
      unsigned char* destination = transfer_buffer + buffer_fill;
      if (length > 0 && next.message->copy_data(0, destination + FRAME_HEADER_SIZE, length) != length) break;
      put_header(destination, length);
      add_segment(destination, FRAME_HEADER_SIZE + length);
      buffer_fill += FRAME_HEADER_SIZE + length;
    } else if (!load_follower(*next.message, length)) {
      break;
    }
    loaded += FRAME_HEADER_SIZE + length;
    unsent += FRAME_HEADER_SIZE + length;
    followers.push_back(Follower{queue.pop(), mark()});
  }
}

bool StreamWriter::load_follower(const Message& message, size_t length) {
  Mark before = mark();
  put_header(transfer_buffer + buffer_fill, length);
  add_segment(transfer_buffer + buffer_fill, FRAME_HEADER_SIZE);
  buffer_fill += FRAME_HEADER_SIZE;
  if (load(message, 0, length) != static_cast<long>(length)) {
    // Does not fit whole (or yields too few bytes): it stays queued and is
    // sent later as the current frame, piece by piece.
    truncate(before);
    return false;
  }
  return true;
}

void StreamWriter::restore_followers() {
  if (followers_done < followers.size()) {
    // Nothing of these frames reached the socket: they go back into the
    // queue, which had room for them when they were taken out, and stay
    // candidates for dropping exactly as if they had never left it.
    for (size_t i = followers.size(); i-- > followers_done;) queue.put_back(std::move(followers[i].container));
    truncate(current_mark);
  }
  followers.clear();
  followers_done = 0;
}

void StreamWriter::complete_current() {
  completed.push_back(std::move(current));
  if (followers_done < followers.size()) {
    Follower& next = followers[followers_done++];
    current = std::move(next.container);
    current_mark = next.mark;
    message_length = message_position = FRAME_HEADER_SIZE + current.message->get_length();
  } else {
    current = MessageContainer();
    followers.clear();
    followers_done = 0;
  }
}

bool StreamWriter::process_message() {
  // Frames are laid out back to back in the segment list so one sendmsg
  // carries many; a frame counts as sent once the socket has taken its last
  // byte. Only frames offered to the socket in this call leave the queue, and
  // those it does not take go back before this returns.
  for (;;) {
    if (!current.message) return true;
    // Nothing points into the transfer buffer between batches.
    if (segments.empty() && !reserve_buffer()) return false;
    if (!load_current()) {
      restore_followers();
      return false;
    }
    if (message_position == message_length && followers.empty() && !queue.empty()) append_followers();
    const size_t want = loaded - written_data;
    if (want == 0) {
      // Everything loaded is out: either current is complete or nothing more
      // of it could be loaded, which a consistent message never causes.
      if (message_position != message_length) {
        error = -1;
        return false;
      }
      complete_current();
      continue;
    }
    msghdr header{};
    header.msg_iov = segments.data() + segments_sent;
    header.msg_iovlen = segments.size() - segments_sent;
    errno = 0;
    ssize_t result = sendmsg(fd, &header, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;  // a signal, not a failure: nothing was sent
    if (result < 0) {
      restore_followers();
      if (errno != EAGAIN && errno != EWOULDBLOCK) error = -1;
      return false;
    }
    if (result == 0) {
      restore_followers();
      error = -2;
      return false;
    }
    const size_t taken = static_cast<size_t>(result);
    written_data += taken;
    for (size_t left = taken; left > 0;) {
      iovec& segment = segments[segments_sent];
      if (left >= segment.iov_len) {
        left -= segment.iov_len;
        ++segments_sent;
      } else {
        segment.iov_base = static_cast<unsigned char*>(segment.iov_base) + left;
        segment.iov_len -= left;
        left = 0;
      }
    }
    if (segments_sent == segments.size()) {
      segments.clear();
      segments_sent = 0;
      buffer_fill = 0;
    }
    while (current.message && message_position == message_length && current_mark.end <= written_data) {
      complete_current();
    }
    if (taken < want) {
      restore_followers();
      batch_budget = std::max(MIN_BATCH, std::min(TRANSFER_BUFFER_SIZE, taken + taken / 4));
    } else {
      if (want * 2 > batch_budget) batch_budget = std::min(TRANSFER_BUFFER_SIZE, batch_budget * 2);
    }
  }
}

}  // namespace kelvra
