#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kelvra/stream.h"

namespace kelvra {

namespace {

// Frames from this size on are worth a read of their own for the payload.
constexpr size_t LARGE_FRAME = 32 * 1024;
// The read buffer starts at this size, doubles while reads fill it (up to
// TRANSFER_BUFFER_SIZE) and is given back whenever the socket is drained and
// nothing is left in it, so an idle connection holds no buffer at all.
constexpr size_t MIN_READ_BUFFER = 64 * 1024;
// The size of every pooled block: a 128 KiB chunk with its packet and chunk
// headers and some room to spare.
constexpr size_t POOLED_BLOCK = 128 * 1024 + 1024;

}  // namespace

// Spare blocks of POOLED_BLOCK bytes, at most keep of them. Shared by the
// reader and its messages' destructors, which may run on any thread.
class FrameBlockPool {
 public:
  explicit FrameBlockPool(size_t keep) : keep(keep) { spare.reserve(keep); }
  ~FrameBlockPool() {
    for (unsigned char* block : spare) std::free(block);
  }
  FrameBlockPool(const FrameBlockPool&) = delete;
  FrameBlockPool& operator=(const FrameBlockPool&) = delete;

  // A block of POOLED_BLOCK bytes, or null when malloc fails.
  unsigned char* take() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!spare.empty()) {
        unsigned char* block = spare.back();
        spare.pop_back();
        return block;
      }
    }
    return static_cast<unsigned char*>(std::malloc(POOLED_BLOCK));
  }

  void give(unsigned char* block) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (spare.size() < keep) {
        spare.push_back(block);  // within the reserved room: cannot throw
        return;
      }
    }
    std::free(block);
  }

 private:
  std::mutex mutex;
  std::vector<unsigned char*> spare;
  const size_t keep;
};

namespace {

// Frames up to this size that arrive whole in the read buffer share one
// allocation with their message object.
constexpr size_t INLINE_FRAME = 4096;

// Allocates what allocate_shared asks for plus extra bytes behind it, and
// says where those bytes are through *storage before the object is built.
template <typename T>
struct TrailingAllocator {
  using value_type = T;
  TrailingAllocator(size_t extra, unsigned char** storage) : extra(extra), storage(storage) {}
  template <typename U>
  TrailingAllocator(const TrailingAllocator<U>& other) : extra(other.extra), storage(other.storage) {}
  T* allocate(size_t n) {
    const size_t head = (n * sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    auto* block = static_cast<unsigned char*>(::operator new(head + extra));
    *storage = block + head;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t) { ::operator delete(static_cast<void*>(p)); }
  template <typename U>
  bool operator==(const TrailingAllocator<U>& other) const { return storage == other.storage; }
  template <typename U>
  bool operator!=(const TrailingAllocator<U>& other) const { return storage != other.storage; }

  size_t extra;
  unsigned char** storage;
};

// A small frame as one allocation: the message, its reference counts and its
// bytes. The message borrows the bytes, which live and die with it. Still
// exactly a BufferedMessage, so every path that recognises one still does.
std::shared_ptr<Message> inline_message(const unsigned char* bytes, size_t length) {
  unsigned char* storage = nullptr;
  // storage is passed by reference and read when the message is built,
  // after the allocation has set it.
  auto message = std::allocate_shared<BufferedMessage>(TrailingAllocator<BufferedMessage>(length, &storage),
                                                       storage, length, false);
  std::memcpy(storage, bytes, length);
  return message;
}

// A frame in a pooled block; the block goes back to the pool with the message.
class PooledMessage : public BufferedMessage {
 public:
  PooledMessage(unsigned char* block, size_t length, std::shared_ptr<FrameBlockPool> pool)
      : MemoryBuffer(block, length, false), BufferedMessage(block, length, false), pool(std::move(pool)) {}
  ~PooledMessage() override { pool->give(buffer); }

 private:
  std::shared_ptr<FrameBlockPool> pool;
};

}  // namespace

void StreamReader::reuse_blocks(size_t bytes) {
  pool = bytes >= POOLED_BLOCK ? std::make_shared<FrameBlockPool>(bytes / POOLED_BLOCK) : nullptr;
}

StreamReader::StreamReader(int fd) : fd(fd) { reset(); }

StreamReader::~StreamReader() {
  reset();
  std::free(read_buffer);
}

void StreamReader::discard() {
  reset();
  std::free(read_buffer);
  read_buffer = nullptr;
  read_length = 0;
  read_position = 0;
}

bool StreamReader::reserve_buffer() {
  if (read_buffer != nullptr) return true;
  read_buffer = static_cast<unsigned char*>(std::malloc(read_capacity));
  if (read_buffer == nullptr) {
    error = -1;
    return false;
  }
  return true;
}

void StreamReader::release_buffer(size_t filled) {
  // A read that filled the buffer says the peer sends faster than one buffer
  // per call: the next buffer is larger. Otherwise it goes back while idle.
  if (filled == read_capacity && read_capacity < TRANSFER_BUFFER_SIZE) {
    read_capacity *= 2;
  } else if (filled != 0) {
    return;
  }
  std::free(read_buffer);
  read_buffer = nullptr;
  read_length = 0;
  read_position = 0;
}

bool StreamReader::has_buffered_input() const { return static_cast<long>(read_position) < read_length; }

void StreamReader::reset() {
  error = 0;
  state = 0;
  frame_size = 0;
  received = 0;
  if (payload_pooled)
    pool->give(payload);
  else
    std::free(payload);
  payload = nullptr;
  payload_pooled = false;
}

std::shared_ptr<Message> StreamReader::read_message() {
  error = 0;
  for (;;) {
    if (static_cast<long>(read_position) >= read_length) {
      // Everything read so far is parsed: the buffer may change size now.
      if (read_buffer != nullptr && read_length > 0) release_buffer(static_cast<size_t>(read_length));
      if (!reserve_buffer()) return nullptr;
      ssize_t n;
      if (payload != nullptr || (state == 5 && allocate_payload())) {
        // The rest of the frame goes straight into its block and only what
        // follows it lands in the read buffer: large payloads are copied once
        // (by the kernel) instead of twice. Behind a large frame only the next
        // header is read ahead, betting that its payload is large too and can
        // be read in place as well.
        size_t missing = frame_size - received;
        size_t ahead = frame_size >= LARGE_FRAME ? FRAME_HEADER_SIZE : read_capacity;
        iovec parts[2] = {{payload + received, missing}, {read_buffer, ahead}};
        do {
          n = readv(fd, parts, 2);
        } while (n == -1 && errno == EINTR);
        if (n > 0) {
          if (static_cast<size_t>(n) < missing) {
            received += static_cast<size_t>(n);
            state = 6;
            read_length = 0;
            read_position = 0;
            continue;
          }
          read_length = n - static_cast<ssize_t>(missing);
          read_position = 0;
          received = frame_size;
          return complete_frame();
        }
      } else if (error != 0) {
        return nullptr;
      } else {
        // Behind a large frame only the next header is read: a large payload
        // behind it then goes straight into its block too, instead of through
        // the read buffer and a second copy.
        do {
          n = read(fd, read_buffer, large_stream && state < 5 ? FRAME_HEADER_SIZE - state : read_capacity);
        } while (n == -1 && errno == EINTR);
      }
      read_length = n;
      read_position = 0;
      if (n <= 0) {
        read_length = 0;
        release_buffer(0);
        if (n == 0) {
          error = -2;
        } else if (errno != EAGAIN) {
          error = -1;
        }
        return nullptr;
      }
    }
    std::shared_ptr<Message> message = process_buffer();
    if (message) return message;
    if (error != 0) return nullptr;
  }
}

bool StreamReader::allocate_payload() {
  // Lengths outside 1..MAX_FRAME_PAYLOAD are reported when the byte after the
  // header is parsed, so an invalid header waits for that byte here.
  if (frame_size == 0 || frame_size > MAX_FRAME_PAYLOAD) return false;
  payload_pooled = pool && frame_size >= LARGE_FRAME && frame_size <= POOLED_BLOCK;
  payload = payload_pooled ? pool->take() : static_cast<unsigned char*>(std::malloc(frame_size));
  if (payload == nullptr) {
    payload_pooled = false;
    error = -1;
    return false;
  }
  state = 6;
  return true;
}

std::shared_ptr<Message> StreamReader::complete_frame() {
  // make_shared may throw; until it returns the block still belongs to us.
  std::shared_ptr<Message> message;
  if (payload_pooled)
    message = std::make_shared<PooledMessage>(payload, frame_size, pool);
  else
    message = std::make_shared<BufferedMessage>(payload, frame_size, true);
  payload = nullptr;
  payload_pooled = false;
  large_stream = frame_size >= LARGE_FRAME;
  read_data += frame_size;
  reset();
  return message;
}

std::shared_ptr<Message> StreamReader::process_buffer() {
  const size_t end = static_cast<size_t>(read_length);
  while (read_position < end) {
    if (state == 0) {
      const unsigned char* at = read_buffer + read_position;
      if (at[0] != FRAME_MARKER) {
        error = -5;
        return nullptr;
      }
      if (end - read_position >= FRAME_HEADER_SIZE) {
        // The whole header is here: take it in one step.
        frame_size = (size_t{at[1]} << 24) | (size_t{at[2]} << 16) | (size_t{at[3]} << 8) | at[4];
        state = 5;
        read_position += FRAME_HEADER_SIZE;
        continue;
      }
      state = 1;
      ++read_position;
    } else if (state < 5) {
      frame_size = (frame_size << 8) | read_buffer[read_position];
      ++state;
      ++read_position;
    } else {
      if (state == 5) {
        if (frame_size == 0 || frame_size > MAX_FRAME_PAYLOAD) {
          error = -1;
          return nullptr;
        }
        if (frame_size <= INLINE_FRAME && end - read_position >= frame_size) {
          std::shared_ptr<Message> message;
          try {
            message = inline_message(read_buffer + read_position, frame_size);
          } catch (const std::bad_alloc&) {
            error = -1;
            return nullptr;
          }
          read_position += frame_size;
          large_stream = false;
          read_data += frame_size;
          reset();
          return message;
        }
        if (!allocate_payload()) return nullptr;
      }
      size_t avail = end - read_position;
      size_t missing = frame_size - received;
      if (avail >= missing) {
        std::memcpy(payload + received, read_buffer + read_position, missing);
        read_position += missing;
        received = frame_size;
        return complete_frame();
      }
      std::memcpy(payload + received, read_buffer + read_position, avail);
      received += avail;
      state = 6;
      read_position = end;
    }
  }
  return nullptr;
}

}  // namespace kelvra
