// Message::unpack<Dictionary> and unpack<Header> over arbitrary bytes, also
// when the bytes are spread over several buffers of one message.
//
// Malformed input may only raise EndOfBufferException or std::length_error.
// Whatever unpacks must pack back to bytes that unpack to the same value, and
// a header must pack back to exactly the bytes it was read from.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "kelvra/buffer.h"
#include "kelvra/dictionary.h"

namespace {

using kelvra::Buffer;
using kelvra::Dictionary;
using kelvra::Header;
using kelvra::Message;


std::shared_ptr<Message> copy_of(const std::vector<unsigned char>& bytes) {
  auto* block = static_cast<unsigned char*>(malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) memcpy(block, bytes.data(), bytes.size());
  return std::make_shared<kelvra::BufferedMessage>(block, bytes.size(), true);
}

// The same bytes as one block, or cut into pieces at the given points (with
// empty pieces and an offset view in the mix, as received packets have).
std::shared_ptr<Message> message_of(const std::vector<unsigned char>& bytes, FuzzedDataProvider& shape) {
  int form = shape.ConsumeIntegralInRange<int>(0, 2);
  if (form == 0) return copy_of(bytes);
  if (form == 1) {
    std::vector<unsigned char> framed(4, 0xEE);
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    return std::make_shared<kelvra::OffsetBufferMessage>(copy_of(framed), 4);
  }
  std::vector<std::shared_ptr<Buffer>> pieces;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = shape.ConsumeIntegralInRange<size_t>(0, bytes.size() - at);
    pieces.push_back(copy_of(std::vector<unsigned char>(bytes.begin() + at, bytes.begin() + at + n)));
    at += n;
    if (shape.remaining_bytes() == 0 && at < bytes.size()) {
      pieces.push_back(copy_of(std::vector<unsigned char>(bytes.begin() + at, bytes.end())));
      break;
    }
  }
  return std::make_shared<kelvra::MultiBufferMessage>(kelvra::any_container<std::shared_ptr<Buffer>>(pieces));
}

std::vector<unsigned char> bytes_of(const Message& message) {
  std::vector<unsigned char> out(message.get_length());
  FUZZ_CHECK(message.copy_data(0, out.data(), out.size()) == out.size());
  return out;
}

template <typename F>
void expect_only_malformed(F&& body) {
  try {
    body();
  } catch (const kelvra::EndOfBufferException& e) {
    FUZZ_CHECK(strcmp(e.what(), "End of buffer") == 0);
  } catch (const std::length_error&) {
  }
}

void check_dictionary(const std::shared_ptr<Message>& message) {
  std::shared_ptr<Dictionary> dictionary;
  expect_only_malformed([&] { dictionary = Message::unpack<Dictionary>(message); });
  if (!dictionary) return;
  size_t expected = 4;
  for (const auto& entry : *dictionary) {
    FUZZ_CHECK(dictionary->valid_argument_name(entry.first));
    expected += 8 + entry.first.size() + entry.second.size();
  }
  auto packed = Message::pack(*dictionary);
  FUZZ_CHECK(packed->get_length() == expected);
  auto again = Message::unpack<Dictionary>(packed);
  FUZZ_CHECK(again->size() == dictionary->size());
  auto a = dictionary->begin();
  for (auto b = again->begin(); b != again->end(); ++a, ++b) FUZZ_CHECK(*a == *b);
  FUZZ_CHECK(bytes_of(*Message::pack(*again)) == bytes_of(*packed));
}

void check_header(const std::shared_ptr<Message>& message, const std::vector<unsigned char>& bytes) {
  std::shared_ptr<Header> header;
  expect_only_malformed([&] { header = Message::unpack<Header>(message); });
  if (!header) return;
  size_t used = 4 + header->source.size() + 8;
  FUZZ_CHECK(used <= bytes.size());
  int64_t micros;
  memcpy(&micros, bytes.data() + used - 8, 8);
  // Microsecond counts beyond what nanoseconds hold cannot come back unchanged.
  if (micros > INT64_MAX / 1000 || micros < INT64_MIN / 1000) return;
  auto packed = bytes_of(*Message::pack(*header));
  FUZZ_CHECK(packed == std::vector<unsigned char>(bytes.begin(), bytes.begin() + used));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte and the tail choose the layout; the rest is the message.
  if (size == 0) return 0;
  size_t body = data[0] % 2 == 0 ? size - 1 : (size - 1) / 2 + (size - 1) / 4;
  std::vector<unsigned char> bytes(data + 1, data + 1 + body);
  FuzzedDataProvider shape(data + 1 + body, size - 1 - body);
  auto message = message_of(bytes, shape);
  FUZZ_CHECK(bytes_of(*message) == bytes);
  check_dictionary(message);
  check_header(message, bytes);
  return 0;
}
