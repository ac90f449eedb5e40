// MessageReader and Tensor construction over arbitrary bytes: the native half
// of readTensor (whose header parsing needs the Python module).
//
// The input is a message, laid out as one block, an offset view or a chain
// of buffers, and a script of typed reads checked against the flat bytes:
// a read that fits returns those bytes and advances exactly its size; one
// that does not throws EndOfBufferException and moves nothing (a string's
// length prefix excepted). A serialised tensor header (u64 dimension count,
// of which the low byte counts, u64 dimensions, u8 type code) is then read
// the same way and, when its data fits the message, built into a Tensor that
// owns or borrows its bytes and is read back through an ArrayBuffer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "kelvra/array.h"
#include "kelvra/codec.h"

namespace {

using kelvra::DataType;
using kelvra::MessageReader;
using kelvra::Tensor;
using kelvra_fuzz::Bytes;

constexpr size_t kMaxTensorBytes = 1 << 20;

std::shared_ptr<kelvra::Message> copy_of(const Bytes& bytes) {
  auto* block = static_cast<unsigned char*>(malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) memcpy(block, bytes.data(), bytes.size());
  return std::make_shared<kelvra::BufferedMessage>(block, bytes.size(), true);
}

std::shared_ptr<kelvra::Message> layout(const Bytes& bytes, FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return copy_of(bytes);
    case 1: {
      Bytes framed(9, 0x5A);
      framed.insert(framed.end(), bytes.begin(), bytes.end());
      return std::make_shared<kelvra::OffsetBufferMessage>(copy_of(framed), 9);
    }
    default: {
      std::vector<std::shared_ptr<kelvra::Buffer>> pieces;
      for (size_t at = 0; at < bytes.size();) {
        size_t n = input.ConsumeIntegralInRange<size_t>(0, bytes.size() - at);
        if (input.remaining_bytes() == 0) n = bytes.size() - at;
        pieces.push_back(copy_of(Bytes(bytes.begin() + at, bytes.begin() + at + n)));
        at += n;
      }
      return std::make_shared<kelvra::MultiBufferMessage>(
          kelvra::any_container<std::shared_ptr<kelvra::Buffer>>(pieces));
    }
  }
}

// One typed read against the flat bytes.
template <typename T, typename Read>
void check_read(MessageReader& reader, const Bytes& bytes, Read read) {
  size_t before = reader.get_position();
  if (before + sizeof(T) <= bytes.size()) {
    T expected;
    memcpy(&expected, bytes.data() + before, sizeof(T));
    T got = read();
    FUZZ_CHECK(memcmp(&got, &expected, sizeof(T)) == 0);
    FUZZ_CHECK(reader.get_position() == before + sizeof(T));
  } else {
    bool thrown = false;
    try {
      read();
    } catch (const kelvra::EndOfBufferException&) {
      thrown = true;
    }
    FUZZ_CHECK(thrown && reader.get_position() == before);
  }
}

// A bool is one byte; any non-zero byte reads as true.
void check_bool(MessageReader& reader, const Bytes& bytes) {
  size_t before = reader.get_position();
  if (before < bytes.size()) {
    FUZZ_CHECK(reader.read_bool() == (bytes[before] != 0));
    FUZZ_CHECK(reader.get_position() == before + 1);
    return;
  }
  bool thrown = false;
  try {
    reader.read_bool();
  } catch (const kelvra::EndOfBufferException&) {
    thrown = true;
  }
  FUZZ_CHECK(thrown && reader.get_position() == before);
}

void check_string(MessageReader& reader, const Bytes& bytes) {
  size_t before = reader.get_position();
  if (before + 4 > bytes.size()) {
    check_read<int>(reader, bytes, [&] { return static_cast<int>(reader.read_string().size()); });
    return;
  }
  int32_t n;
  memcpy(&n, bytes.data() + before, 4);
  try {
    std::string value = reader.read_string();
    FUZZ_CHECK(n >= 0 && before + 4 + static_cast<size_t>(n) <= bytes.size());
    FUZZ_CHECK(value.size() == static_cast<size_t>(n));
    FUZZ_CHECK(n == 0 || memcmp(value.data(), bytes.data() + before + 4, n) == 0);
    FUZZ_CHECK(reader.get_position() == before + 4 + static_cast<size_t>(n));
  } catch (const std::length_error&) {
    FUZZ_CHECK(n < 0 && reader.get_position() == before + 4);
  } catch (const kelvra::EndOfBufferException&) {
    FUZZ_CHECK(n > 0 && before + 4 + static_cast<size_t>(n) > bytes.size());
    FUZZ_CHECK(reader.get_position() == before + 4);
  }
}

void check_copy(MessageReader& reader, const Bytes& bytes, size_t n) {
  size_t before = reader.get_position();
  size_t wanted = n == 0 ? bytes.size() - before : n;
  Bytes out(wanted + 1, 0xCC);
  try {
    reader.copy_data(out.data(), n);
    FUZZ_CHECK(before + wanted <= bytes.size());
    FUZZ_CHECK(std::equal(out.begin(), out.begin() + wanted, bytes.begin() + before));
    FUZZ_CHECK(out[wanted] == 0xCC);  // nothing written past what was asked
    FUZZ_CHECK(reader.get_position() == before + wanted);
  } catch (const kelvra::EndOfBufferException&) {
    FUZZ_CHECK(before + wanted > bytes.size() && reader.get_position() == before);
  }
}

uint64_t read_u64(MessageReader& reader) {
  uint64_t value = 0;
  reader.copy_data(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

void check_array_buffer(const std::shared_ptr<Tensor>& tensor, const Bytes& expected, FuzzedDataProvider& input) {
  int callbacks = 0;
  {
    kelvra::ArrayBuffer buffer(tensor, [&] { ++callbacks; });
    FUZZ_CHECK(buffer.get_length() == expected.size());
    for (int i = 0; i < 3; ++i) {
      size_t position = input.ConsumeIntegralInRange<size_t>(0, expected.size() + 2);
      size_t length = input.ConsumeIntegralInRange<size_t>(0, expected.size() + 2);
      Bytes out(length + 1, 0xCC);
      size_t n = buffer.copy_data(position, out.data(), length);
      size_t available = position < expected.size() ? expected.size() - position : 0;
      FUZZ_CHECK(n == std::min(length, available));
      FUZZ_CHECK(std::equal(out.begin(), out.begin() + n, expected.begin() + std::min(position, expected.size())));
      FUZZ_CHECK(out[n] == 0xCC);
    }
  }
  FUZZ_CHECK(callbacks == 1);
}

// The tensor header and data at the reader's position.
void check_tensor(MessageReader& reader, const Bytes& bytes, FuzzedDataProvider& input) {
  std::vector<size_t> shape;
  unsigned char code = 0;
  try {
    size_t ndims = static_cast<uint8_t>(read_u64(reader));
    for (size_t i = 0; i < ndims; ++i) shape.push_back(read_u64(reader));
    reader.copy_data(&code, 1);
  } catch (const kelvra::EndOfBufferException&) {
    return;
  }
  DataType type = static_cast<DataType>(code);
  size_t element;
  try {
    element = Tensor::get_type_bytes(type);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(strcmp(e.what(), "Unsupported data type") == 0);
    bool thrown = false;
    try {
      Tensor t(shape, type);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    FUZZ_CHECK(thrown);
    return;
  }
  unsigned __int128 exact = shape.empty() ? 0 : 1;
  for (size_t d : shape) exact = exact * d > (unsigned __int128)UINT64_MAX ? (unsigned __int128)UINT64_MAX + 1 : exact * d;
  size_t count;
  try {
    count = kelvra::multiply_dimensions(shape);
    FUZZ_CHECK(exact == count);
  } catch (const std::overflow_error&) {
    FUZZ_CHECK(exact > UINT64_MAX);
    return;
  }
  unsigned __int128 size = (unsigned __int128)count * element;
  if (size > UINT64_MAX) {
    bool thrown = false;
    try {
      Tensor t(shape, type);
    } catch (const std::overflow_error&) {
      thrown = true;
    }
    FUZZ_CHECK(thrown);
    return;
  }
  if (size > kMaxTensorBytes || size > reader.get_remaining()) return;

  size_t start = reader.get_position();
  Bytes expected(bytes.begin() + start, bytes.begin() + start + static_cast<size_t>(size));
  auto owned = std::make_shared<Tensor>(shape, type);
  FUZZ_CHECK(owned->get_size() == size && owned->get_bytes() == element);
  FUZZ_CHECK(owned->ndims() == static_cast<uint8_t>(shape.size()) && owned->dims() == shape);
  if (size > 0) reader.copy_data(owned->get_data(), static_cast<size_t>(size));
  check_array_buffer(owned, expected, input);

  // The same bytes borrowed: released exactly once, never freed by the tensor.
  int releases = 0;
  Bytes borrowed = expected;
  {
    auto view = std::make_shared<Tensor>(shape, type, borrowed.data(), [&] { ++releases; });
    FUZZ_CHECK(view->get_data() == borrowed.data() && view->get_size() == size);
    check_array_buffer(view, expected, input);
  }
  FUZZ_CHECK(releases == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte splits the input into message bytes and a script.
  size_t body = (size - 1) * data[0] / 255;
  Bytes bytes(data + 1, data + 1 + body);
  FuzzedDataProvider input(data + 1 + body, size - 1 - body);
  auto message = layout(bytes, input);
  MessageReader reader(message);
  FUZZ_CHECK(reader.get_length() == bytes.size());
  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: check_read<short>(reader, bytes, [&] { return reader.read_short(); }); break;
      case 1: check_read<int>(reader, bytes, [&] { return reader.read_integer(); }); break;
      case 2: check_read<long>(reader, bytes, [&] { return reader.read_long(); }); break;
      case 3: check_read<char>(reader, bytes, [&] { return reader.read_char(); }); break;
      case 4: check_read<float>(reader, bytes, [&] { return reader.read_float(); }); break;
      case 5: check_read<double>(reader, bytes, [&] { return reader.read_double(); }); break;
      case 6: check_bool(reader, bytes); break;
      case 7: check_string(reader, bytes); break;
      case 8: check_copy(reader, bytes, input.ConsumeIntegralInRange<size_t>(0, 24)); break;
      default: check_tensor(reader, bytes, input); break;
    }
  }
  return 0;
}
