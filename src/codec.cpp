// The typed writer and reader of the primitive encoding.
#include "kelvra/codec.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "kelvra/debug.h"

namespace kelvra {

MessageWriter::MessageWriter(size_t capacity) : owned(true), data(nullptr), capacity(0), length(0) {
  // A large block may come back warm from a message already sent.
  data = take_block(capacity, &this->capacity);
  if (capacity && !data) throw std::bad_alloc();
}

MessageWriter::MessageWriter(unsigned char* buffer, size_t size)
    : owned(false), data(buffer), capacity(size), length(0) {}

MessageWriter::~MessageWriter() {
  if (owned) give_block(data, capacity);
}

// Growth is exact, with no headroom, so that a finished block can be handed to
// a message as it is. Nothing changes unless the room has been made.
void MessageWriter::reserve_for(size_t n) {
  if (capacity - length >= n) return;
  if (!owned) throw EndOfBufferException();
  if (n > SIZE_MAX - length) throw std::bad_alloc();
  size_t needed = length + n;
  void* grown = capacity == 0 ? std::malloc(needed) : std::realloc(data, needed);
  if (!grown) throw std::bad_alloc();
  data = static_cast<unsigned char*>(grown);
  capacity = needed;
}

int MessageWriter::write_buffer(const unsigned char* bytes, size_t n) {
  reserve_for(n);
  if (n > 0) std::memcpy(data + length, bytes, n);
  length += n;
  return static_cast<int>(n);
}

int MessageWriter::write_buffer(MessageReader& reader, size_t n) {
  size_t m = std::min(n, reader.get_remaining());
  // The reader reads "everything left" for a count of 0, which would overrun
  // the room made here.
  if (m == 0) return 0;
  reserve_for(m);
  reader.copy_data(data + length, m);
  length += m;
  return static_cast<int>(m);
}

template <typename T>
static int write_value(MessageWriter& writer, T value) {
  return writer.write_buffer(reinterpret_cast<const unsigned char*>(&value), sizeof(T));
}

int MessageWriter::write_short(short value) { return write_value(*this, value); }
int MessageWriter::write_integer(int value) { return write_value(*this, value); }
int MessageWriter::write_bool(bool value) { return write_value(*this, static_cast<unsigned char>(value ? 1 : 0)); }
int MessageWriter::write_long(long value) { return write_value(*this, value); }
int MessageWriter::write_char(char value) { return write_value(*this, value); }
int MessageWriter::write_float(float value) { return write_value(*this, value); }
int MessageWriter::write_double(double value) { return write_value(*this, value); }

int MessageWriter::write_string(const std::string& value) {
  // A longer string's length prefix could not describe it, and every reader
  // would take its bytes for something else.
  if (value.size() > static_cast<size_t>(INT_MAX)) throw std::length_error("string too long to encode");
  // One exact allocation for prefix and bytes instead of two.
  if (owned) reserve_for(4 + value.size());
  write_integer(static_cast<int>(value.size()));
  write_buffer(reinterpret_cast<const unsigned char*>(value.data()), value.size());
  return static_cast<int>(4 + value.size());
}

std::shared_ptr<Message> MessageWriter::clone_data() const {
  // The block went to a message that may already have freed it.
  if (length && !data) throw EndOfBufferException();
  std::unique_ptr<unsigned char, decltype(&std::free)> block(
      length ? static_cast<unsigned char*>(std::malloc(length)) : nullptr, &std::free);
  if (length && !block) throw std::bad_alloc();
  if (length) std::memcpy(block.get(), data, length);
  auto copy = std::make_shared<BufferedMessage>(block.get(), length, true);
  block.release();
  return copy;
}

DummyWriter::DummyWriter() : MessageWriter(nullptr, 0) {}

int DummyWriter::write_buffer(const unsigned char*, size_t n) {
  length += n;
  return static_cast<int>(n);
}

int DummyWriter::write_buffer(MessageReader&, size_t n) {
  length += n;
  return static_cast<int>(n);
}

MessageReader::MessageReader(std::shared_ptr<Message> message)
    : message(std::move(message)), length(this->message ? this->message->get_length() : 0) {}

void MessageReader::copy_data(unsigned char* destination, size_t n) {
  if (n == 0) n = length - position;
  if (length - position < n) throw EndOfBufferException();
  if (n > 0) message->copy_data(position, destination, n);
  position += n;
}

template <typename T>
static T read_value(MessageReader& reader) {
  T value{};
  reader.copy_data(reinterpret_cast<unsigned char*>(&value), sizeof(T));
  return value;
}

short MessageReader::read_short() { return read_value<short>(*this); }
int MessageReader::read_integer() { return read_value<int>(*this); }
bool MessageReader::read_bool() { return read_value<unsigned char>(*this) != 0; }
long MessageReader::read_long() { return read_value<long>(*this); }
char MessageReader::read_char() { return read_value<char>(*this); }
float MessageReader::read_float() { return read_value<float>(*this); }
double MessageReader::read_double() { return read_value<double>(*this); }

std::string MessageReader::read_string() {
  int n = read_integer();
  if (n == 0) return std::string();
  if (n < 0) throw std::length_error("negative string length");
  // Checked before allocating, so a corrupt prefix cannot ask for 2 GiB.
  if (get_remaining() < static_cast<size_t>(n)) throw EndOfBufferException();
  std::string value(static_cast<size_t>(n), '\0');
  copy_data(reinterpret_cast<unsigned char*>(&value[0]), value.size());
  return value;
}

void MessageReader::debug_peek(size_t start, size_t count) const {
  if (start >= length) return;
  std::vector<unsigned char> bytes(std::min(count, length - start));
  size_t n = message->copy_data(start, bytes.data(), bytes.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned b = bytes[i];
    std::cout << _format_string(" %04zu: (%#04X) %4d %c", start + i, b, b, b) << '\n' << std::flush;
  }
}

}  // namespace kelvra

void write_timestamp(kelvra::MessageWriter& writer,
                     const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& time) {
  writer.write_long(static_cast<long>(time.time_since_epoch().count() / 1000));
}

std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> read_timestamp(kelvra::MessageReader& reader) {
  // Wraps instead of overflowing for microsecond counts beyond about 292 years,
  // which only corrupt input carries.
  uint64_t micros = static_cast<uint64_t>(reader.read_long());
  auto nanos = static_cast<int64_t>(micros * 1000u);
  return std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(std::chrono::nanoseconds(nanos));
}
