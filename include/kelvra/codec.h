// The primitive encoding inside every message: values back to back in host
// byte order (little-endian), no tags, no padding; strings as an int32 length
// followed by the bytes.
//
//   MessageWriter writer;
//   writer.write_integer(5);
//   writer.write_string("abc");
//   MessageReader reader(writer.clone_data());
//   int five = reader.read_integer();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "kelvra/buffer.h"

namespace kelvra {

class MessageReader;

// Appends typed values to a block. A growing writer (owned) reallocates to
// exactly what is needed; a fixed writer over a caller's block throws
// EndOfBufferException instead, leaving what was written before intact.
// Allocation failure throws std::bad_alloc and leaves the writer unchanged.
class MessageWriter {
 public:
  explicit MessageWriter(size_t capacity = 0);
  MessageWriter(unsigned char* buffer, size_t size);
  virtual ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  int write_short(short value);
  int write_integer(int value);
  int write_bool(bool value);
  int write_long(long value);
  int write_char(char value);
  int write_float(float value);
  int write_double(double value);
  // Throws std::length_error, writing nothing, for strings over INT_MAX bytes.
  int write_string(const std::string& value);
  // Appends n raw bytes; returns n.
  virtual int write_buffer(const unsigned char* bytes, size_t n);
  // Appends the next min(n, bytes left) bytes of the reader and advances it.
  virtual int write_buffer(MessageReader& reader, size_t n);

  size_t get_length() const { return length; }
  // A new message holding a copy of the bytes written so far.
  std::shared_ptr<Message> clone_data() const;

  unsigned char* get_data() const { return data; }
  bool is_owned() const { return owned; }

 protected:
  // Makes room for n more bytes or throws; see write_buffer.
  void reserve_for(size_t n);

  bool owned;
  unsigned char* data;
  size_t capacity;
  size_t length;

  friend class MemoryBuffer;
};

// A writer that only counts, to learn an encoding's exact size before allocating.
class DummyWriter : public MessageWriter {
 public:
  DummyWriter();
  int write_buffer(const unsigned char* bytes, size_t n) override;
  // Adds n as passed; neither reads nor advances the reader.
  int write_buffer(MessageReader& reader, size_t n) override;
};

// Reads typed values back out of any message. A read that runs past the end
// throws EndOfBufferException and leaves the position unchanged.
class MessageReader {
 public:
  // A null message reads as an empty one.
  explicit MessageReader(std::shared_ptr<Message> message);
  virtual ~MessageReader() = default;

  size_t get_position() const { return position; }
  // Length of the whole message, not what is left.
  size_t get_length() const { return length; }
  size_t get_remaining() const { return length - position; }
  const std::shared_ptr<Message>& get_message() const { return message; }

  // Reads exactly n bytes (n = 0: everything left) and advances.
  void copy_data(unsigned char* destination, size_t n);

  short read_short();
  int read_integer();
  bool read_bool();
  long read_long();
  char read_char();
  float read_float();
  double read_double();
  // Throws std::length_error for a negative length, EndOfBufferException when
  // fewer bytes are left than the length announces; either way the 4-byte
  // length has been consumed. Never allocates more than is left to read.
  std::string read_string();

  void debug_peek(size_t start, size_t count) const;

 private:
  std::shared_ptr<Message> message;
  size_t position = 0;
  size_t length;  // sampled once: messages do not change while being read
};

}  // namespace kelvra

// Microseconds since the system clock's epoch, truncated toward zero.
void write_timestamp(kelvra::MessageWriter& writer,
                     const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& time);
std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> read_timestamp(kelvra::MessageReader& reader);
