// Windows into other buffers as frame payloads: the writer sends them from
// the inner buffer's memory where it can, with the same bytes as copying.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelvra/stream.h"
#include "transport/socket_pair.h"

using kelvra::Buffer;
using kelvra::BufferWindow;
using kelvra::Message;
using kelvra::StreamWriter;
using transport_test::drain;
using transport_test::frame;
using transport_test::SocketPair;

namespace {

std::shared_ptr<kelvra::BufferedMessage> block(const std::string& bytes) {
  auto message = std::make_shared<kelvra::BufferedMessage>(static_cast<int>(bytes.size()));
  std::memcpy(message->get_buffer(), bytes.data(), bytes.size());
  return message;
}

// Bytes the writer can only copy.
class Opaque : public Buffer {
 public:
  explicit Opaque(std::string bytes) : bytes(std::move(bytes)) {}
  size_t get_length() const override { return bytes.size(); }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override {
    if (position >= bytes.size()) return 0;
    size_t n = std::min(length, bytes.size() - position);
    std::memcpy(destination, bytes.data() + position, n);
    return n;
  }

 private:
  std::string bytes;
};

std::string pattern(size_t length, unsigned seed) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 151 + seed * 29 + (i >> 9)) & 0xff);
  return out;
}

// A frame payload: [4-byte prefix][window], like a publisher's chunk packet.
std::shared_ptr<Message> packet(std::shared_ptr<Buffer> window) {
  return std::make_shared<kelvra::MultiBufferMessage>(
      kelvra::any_container<std::shared_ptr<Buffer>>{block("head"), std::move(window)});
}

// Writes until the writer is done or fails, draining the peer; the bytes it got.
std::string pump(StreamWriter& writer, const SocketPair& pair) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writer.write_messages() && writer.get_error() == 0) {
    received += drain(pair.far());
    if (std::chrono::steady_clock::now() > deadline) ADD_FAILURE() << "writer never finished";
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  return received + drain(pair.far());
}

struct WindowCase {
  const char* name;
  size_t size;  // bytes of the inner data; windows cut 131072-byte pieces from it
  std::shared_ptr<Buffer> (*inner)(const std::string& data);
};

const WindowCase cases[] = {
    {"one block", 700000, [](const std::string& d) -> std::shared_ptr<Buffer> { return block(d); }},
    {"pieces sent in place and copied", 400000,
     [](const std::string& d) -> std::shared_ptr<Buffer> {
       std::vector<std::shared_ptr<Buffer>> parts;
       for (size_t at = 0, i = 0; at < d.size(); ++i) {
         size_t n = std::min(d.size() - at, i % 3 == 0 ? size_t{700} : size_t{50000});
         std::string part = d.substr(at, n);
         if (i % 3 == 2)
           parts.push_back(std::make_shared<Opaque>(part));
         else
           parts.push_back(std::make_shared<kelvra::OffsetBufferMessage>(block("xyz" + part), 3));
         at += n;
       }
       return std::make_shared<kelvra::MultiBufferMessage>(std::move(parts));
     }},
    {"opaque", 300000, [](const std::string& d) -> std::shared_ptr<Buffer> { return std::make_shared<Opaque>(d); }},
    {"window of a window", 500000,
     [](const std::string& d) -> std::shared_ptr<Buffer> {
       return std::make_shared<BufferWindow>(block("prefix" + d + "suffix"), 6, d.size());
     }},
};

TEST(BufferWindowWriter, ChunkWindowsArriveByteExact) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    StreamWriter writer(pair.near(), 1000);
    const std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    auto inner = c.inner(data);
    std::string expected;
    int completed = 0;
    for (size_t offset = 0; offset < data.size(); offset += 131072) {
      size_t n = std::min<size_t>(131072, data.size() - offset);
      writer.queue_message(packet(std::make_shared<BufferWindow>(inner, offset, n)), 0,
                           [&completed](std::shared_ptr<Message>, int status) { completed += status == 0; });
      expected += frame("head" + data.substr(offset, n));
    }
    std::string received = pump(writer, pair);
    EXPECT_EQ(writer.get_error(), 0);
    EXPECT_EQ(completed, static_cast<int>((data.size() + 131071) / 131072));
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
  }
}

// A window that promises more than its inner buffer holds, or starts past its
// end: the frame can never be completed, and nothing beyond the inner buffer
// may reach the socket.
TEST(BufferWindowWriter, WindowPastItsInnerBufferFailsWithoutReadingBeyond) {
  struct Shape {
    size_t inner_size, offset, length;
  };
  for (Shape shape : {Shape{5000, 1000, 5000}, Shape{200000, 1000, 200000}, Shape{5000, 6000, 3000},
                      Shape{200000, 300000, 131072}}) {
    SCOPED_TRACE(std::to_string(shape.inner_size) + " " + std::to_string(shape.offset));
    SocketPair pair;
    StreamWriter writer(pair.near(), 10);
    const std::string data = pattern(shape.inner_size, 3);
    writer.add_message(packet(std::make_shared<BufferWindow>(block(data), shape.offset, shape.length)), 0,
                       nullptr);
    std::string received = pump(writer, pair);
    EXPECT_EQ(writer.get_error(), -1);
    // A header announcing the whole window, then at most the bytes that exist.
    std::string existing = shape.offset < data.size() ? data.substr(shape.offset) : std::string();
    std::string possible = frame("head" + std::string(shape.length, '?')).substr(0, 9) + existing;
    ASSERT_LE(received.size(), possible.size());
    EXPECT_TRUE(received == possible.substr(0, received.size()));
  }
}

TEST(BufferWindow, CopiesOnlyItsWindowAndRefusesNull) {
  BufferWindow window(block("0123456789abcdef"), 5, 8);
  unsigned char out[16] = {};
  EXPECT_EQ(window.copy_data(2, out, 100), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "789abc");
  EXPECT_EQ(window.copy_data(8, out, 4), 0u);
  EXPECT_THROW(BufferWindow(nullptr, 0, 1), std::invalid_argument);
}

}  // namespace
