// Buffers and messages: read-only byte sources that compose without copying.
//
// A Buffer knows its length and copies any range of its bytes out on request.
// A Message is a Buffer shared between owners through std::shared_ptr; a
// MultiBufferMessage concatenates buffers and an OffsetBufferMessage is the
// tail of another buffer, so payloads travel from reader to router to writer
// without their bytes being copied until a final consumer calls copy_data.
//
//   auto a = std::make_shared<BufferedMessage>(writer);
//   auto packet = std::make_shared<MultiBufferMessage>(
//       any_container<std::shared_ptr<Buffer>>{header, a});
//   packet->copy_data(0, destination, packet->get_length());
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace kelvra {

class MessageWriter;

// Thrown whenever a read, a fixed-size write or an offset runs past the end of
// the data. what() is "End of buffer".
class EndOfBufferException : public std::exception {
 public:
  const char* what() const noexcept override;
};

// Argument type holding a vector of T, built from any vector, range or brace
// list of T, so callers can write {2, 3} as well as pass a std::vector.
template <typename T>
class any_container {
 public:
  any_container() = default;
  any_container(std::initializer_list<T> values) : values_(values) {}
  any_container(std::vector<T>&& values) : values_(std::move(values)) {}
  template <typename Range,
            typename = decltype(std::begin(std::declval<const Range&>())),
            typename = std::enable_if_t<!std::is_same<std::decay_t<Range>, any_container>::value>>
  any_container(const Range& range) : values_(std::begin(range), std::end(range)) {}

  std::vector<T>& operator*() { return values_; }
  const std::vector<T>& operator*() const { return values_; }
  std::vector<T>* operator->() { return &values_; }
  const std::vector<T>* operator->() const { return &values_; }

 private:
  std::vector<T> values_;
};

// Makes malloc keep blocks of up to 32 MiB in its heap and return free heap to
// the system only beyond 64 MiB, so the 128 KiB chunk blocks and large
// messages that a busy process allocates and frees many times a second reuse
// memory instead of being mapped, faulted in page by page and unmapped each
// time. Process-wide; does nothing when the environment already configures
// malloc (GLIBC_TUNABLES with malloc settings, MALLOC_*_ variables). Returns
// whether it changed the settings. Safe to call more than once.
bool tune_allocator_for_large_blocks();

// Large blocks (256 KiB and more) that owned buffers give back are kept for
// the next large writer, a few at a time (at most 4 blocks, 32 MiB): with
// the default malloc settings glibc maps every such block afresh, and a
// stream of large messages then faults in every page of every message.
// take_block returns a block of at least size bytes (its real size in
// *capacity), cached or malloc'd, or null when malloc fails. give_block takes
// a malloc'd block of capacity bytes back (freed when not kept). Thread-safe.
unsigned char* take_block(size_t size, size_t* capacity);
void give_block(unsigned char* block, size_t capacity);

// Read-only byte source of known length.
class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual size_t get_length() const = 0;
  // Copies at most length bytes from position on into destination and returns
  // how many were copied; 0 when position is at or past the end. Never throws.
  virtual size_t copy_data(size_t position, unsigned char* destination, size_t length) const = 0;
  // Hex dump of every byte, one line per byte (see print_buffer).
  virtual void inspect_data(std::ostream& stream) const;
};

// One contiguous block, either owned (malloc'd, freed on destruction) or borrowed.
class MemoryBuffer : public virtual Buffer {
 public:
  MemoryBuffer(unsigned char* buffer, size_t length, bool owned);
  // Allocates an owned block of length bytes; throws std::bad_alloc on failure.
  explicit MemoryBuffer(size_t length);
  // Takes over the block the writer has written (no copy) and owns it exactly
  // when the writer did; the writer keeps its length but loses ownership and
  // all spare room, so any later write throws EndOfBufferException.
  explicit MemoryBuffer(MessageWriter& writer);
  ~MemoryBuffer() override;
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;

  unsigned char* get_buffer() const { return buffer; }
  size_t get_length() const override { return length; }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override;

 protected:
  unsigned char* buffer;
  size_t length;
  bool owned;
  // Bytes allocated for an owned block (a writer's may exceed its length).
  size_t block_size = 0;
};

class Dictionary;
class Header;

// A buffer shared between owners; always created and held by std::shared_ptr.
class Message : public std::enable_shared_from_this<Message>, public virtual Buffer {
 public:
  ~Message() override = default;

  // Packed forms of Dictionary and Header (see dictionary.h).
  template <typename T>
  static std::shared_ptr<Message> pack(const T& value);
  // Throws EndOfBufferException or std::length_error on malformed input.
  template <typename T>
  static std::shared_ptr<T> unpack(const std::shared_ptr<Message>& message);
};

// A message over one block of memory.
class BufferedMessage : public Message, public virtual MemoryBuffer {
 public:
  BufferedMessage(unsigned char* buffer, size_t length, bool owned);
  // Allocates an owned block; std::length_error when negative, std::bad_alloc on failure.
  explicit BufferedMessage(int length);
  explicit BufferedMessage(MessageWriter& writer);
  size_t get_length() const override { return MemoryBuffer::get_length(); }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override {
    return MemoryBuffer::copy_data(position, destination, length);
  }
};

// The concatenation of a list of buffers. Empty (and null) members are dropped; the
// offsets index is sampled by rebuild(), so a member whose length changes
// afterwards needs another rebuild().
class MultiBufferMessage : public Message {
 public:
  MultiBufferMessage() = default;
  explicit MultiBufferMessage(any_container<std::shared_ptr<Buffer>> buffers);
  void rebuild();
  size_t get_length() const override { return length; }
  // O(log k) to find the first buffer, then linear in the buffers touched.
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override;

  const std::vector<std::shared_ptr<Buffer>>& get_buffers() const { return buffers; }

 private:
  std::vector<std::shared_ptr<Buffer>> buffers;
  std::vector<size_t> offsets;
  size_t length = 0;
};

// The bytes of another buffer from offset to its end; a view, never a copy.
class OffsetBufferMessage : public Message {
 public:
  // Throws EndOfBufferException when offset is beyond the buffer's length and
  // std::invalid_argument when buffer is null.
  OffsetBufferMessage(std::shared_ptr<Buffer> buffer, size_t offset);
  // 0, not a wrapped-around size, if the inner buffer shrank below offset.
  size_t get_length() const override {
    size_t inner = buffer->get_length();
    return inner > offset ? inner - offset : 0;
  }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override {
    return buffer->copy_data(position + offset, destination, length);
  }
  const std::shared_ptr<Buffer>& get_inner() const { return buffer; }
  size_t get_offset() const { return offset; }

 private:
  std::shared_ptr<Buffer> buffer;
  size_t offset;
};

// A read-only window [offset, offset + length) of another buffer, which it
// keeps alive. Not checked against the inner buffer's length: copies past its
// end come up short. Copying is final so writers may send a window straight
// from the inner buffer's memory.
class BufferWindow : public virtual Buffer {
 public:
  // Throws std::invalid_argument when inner is null.
  BufferWindow(std::shared_ptr<Buffer> inner, uint64_t offset, uint64_t length);
  size_t get_length() const final { return static_cast<size_t>(length); }
  // min(count, length - position) bytes from offset + position; 0 past the end.
  size_t copy_data(size_t position, unsigned char* destination, size_t count) const final;

  const std::shared_ptr<Buffer>& get_inner() const { return inner; }
  uint64_t get_offset() const { return offset; }

 private:
  std::shared_ptr<Buffer> inner;
  uint64_t offset;
  uint64_t length;
};

// One primitive value as its in-memory bytes (host order), e.g. the 4-byte
// channel identifier in front of every packet.
template <typename T>
class PrimitiveBuffer : public Buffer {
 public:
  explicit PrimitiveBuffer(T value) : value(value) {}
  size_t get_length() const override { return sizeof(T); }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override {
    if (position >= sizeof(T)) return 0;
    size_t n = sizeof(T) - position < length ? sizeof(T) - position : length;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (size_t i = 0; i < n; ++i) destination[i] = bytes[position + i];
    return n;
  }

 private:
  T value;
};

}  // namespace kelvra
