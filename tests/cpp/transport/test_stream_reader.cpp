// StreamReader: frames split anywhere across reads, large payloads, and the
// error codes of bad input and closed peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kelvra/stream.h"
#include "transport/socket_pair.h"

using kelvra::MAX_FRAME_PAYLOAD;
using kelvra::StreamReader;
using transport_test::frame;
using transport_test::SocketPair;

namespace {

// Copies the whole message, from position 0 to get_length(), into a string for comparison.
std::string bytes_of(const std::shared_ptr<kelvra::Message>& message) {
  std::string out(message->get_length(), '\0');
  message->copy_data(0, reinterpret_cast<unsigned char*>(&out[0]), out.size());
  return out;
}

// Starts from the 5-byte header of an empty frame and overwrites the 4 length bytes big-endian:
// 300 gives 00 00 01 2C. This can build lengths a real frame could not carry.
std::string header(size_t length) {
  std::string out = frame("");
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return out;
}

// The (i >> 9) term shifts the bytes every 512 positions, so the pattern does not simply repeat
// every 256 bytes as i*7 alone would.
std::string pattern(size_t length, unsigned seed) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 7 + seed + (i >> 9)) & 0xff);
  return out;
}

// write may take fewer bytes than asked. ASSERT_GT fails on 0 or -1 and returns from this void
// function.
void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Feeds the reader one chunk at a time and collects what each chunk completes.
struct Feeder {
  SocketPair pair{false};  // blocking writes on the test's end
  // Must stay declared after pair, since members are built in order and the reader needs pair's
  // descriptor.
  StreamReader reader{pair.near()};
  std::vector<std::string> messages;

  // Reads until the reader reports nothing more; returns its error.
  int pump() {
    // One read may complete several frames, so this keeps asking until read_message returns null.
    // An error of 0 then means only that more bytes are needed.
    for (;;) {
      auto message = reader.read_message();
      if (!message) return reader.get_error();
      messages.push_back(bytes_of(message));
    }
  }
  int feed(const std::string& chunk) {
    write_all(pair.far(), chunk);
    return pump();
  }
  int close_peer() {
    // Closes the peer's end; after that, the reader reports -2 once its buffered bytes are used
    // up.
    pair.close_end(1);
    return pump();
  }
};

TEST(StreamReader, OneFrameInOneRead) {
  Feeder f;
  // The length is passed explicitly because the literal holds NUL bytes. get_read_data counts
  // payload bytes only, 3 rather than 8.
  EXPECT_EQ(f.feed(std::string("\x0f\x00\x00\x00\x03" "abc", 8)), 0);
  EXPECT_EQ(f.messages, std::vector<std::string>{"abc"});
  EXPECT_EQ(f.reader.get_read_data(), 3u);
}

TEST(StreamReader, OneBytePerReadCompletesOnTheLastByte) {
  Feeder f;
  const std::string bytes = frame("abc");
  for (size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(f.feed(bytes.substr(i, 1)), 0);
    EXPECT_EQ(f.messages.size(), i + 1 == bytes.size() ? 1u : 0u) << "after byte " << i;
  }
  EXPECT_EQ(f.messages, std::vector<std::string>{"abc"});
}

TEST(StreamReader, EverySplitOfSeveralFrames) {
  const std::vector<std::string> payloads = {"abc", pattern(300, 1), "x", pattern(2000, 2), "yz"};
  std::string stream;
  for (const auto& p : payloads) stream += frame(p);
  // split runs from 0 to size inclusive, so an empty feed at either end must also return 0.
  for (size_t split = 0; split <= stream.size(); ++split) {
    Feeder f;
    ASSERT_EQ(f.feed(stream.substr(0, split)), 0) << "split " << split;
    ASSERT_EQ(f.feed(stream.substr(split)), 0) << "split " << split;
    ASSERT_EQ(f.messages, payloads) << "split " << split;
    ASSERT_EQ(f.close_peer(), -2);
  }
}

TEST(StreamReader, LargeFramesAtSplitsAroundEveryBoundary) {
  // Large payloads are read straight into their blocks with only the next
  // header read ahead; splits near each boundary and across the payloads.
  const std::vector<std::string> payloads = {pattern(40000, 3), "abc", pattern(70000, 4), pattern(33000, 5), "z"};
  std::string stream;
  std::vector<size_t> splits;
  for (const auto& p : payloads) {
    // Cuts at each frame start and the next 12 bytes cover every header byte and the first payload
    // bytes.
    for (size_t d = 0; d <= 12; ++d) splits.push_back(stream.size() + d);
    stream += frame(p);
  }
  // A step of 1009 makes the cuts drift against the frame boundaries.
  for (size_t at = 0; at < stream.size(); at += 1009) splits.push_back(at);
  for (size_t split : splits) {
    // The 6-byte last frame puts some start+d cuts past the end.
    if (split > stream.size()) continue;
    Feeder f;
    ASSERT_EQ(f.feed(stream.substr(0, split)), 0) << "split " << split;
    ASSERT_EQ(f.feed(stream.substr(split)), 0) << "split " << split;
    ASSERT_EQ(f.messages, payloads) << "split " << split;
    // 40000+3+70000+33000+1: payload bytes only.
    ASSERT_EQ(f.reader.get_read_data(), 143004u);
  }
}

const unsigned char* block_of(const std::shared_ptr<kelvra::Message>& message) {
  // The dynamic_cast to a reference throws unless the message is a MemoryBuffer. The address
  // identifies which block holds the message.
  return dynamic_cast<const kelvra::MemoryBuffer&>(*message).get_buffer();
}

TEST(StreamReader, ReusedBlocksComeBackOnlyOnceTheirMessagesAreGone) {
  Feeder f;
  f.reader.reuse_blocks(1 << 20);
  const std::string a = pattern(131100, 1), b = pattern(131088, 2), c = pattern(40000, 3);
  write_all(f.pair.far(), frame(a));
  auto first = f.reader.read_message();
  write_all(f.pair.far(), frame(b));
  auto second = f.reader.read_message();
  ASSERT_TRUE(first && second);
  EXPECT_NE(block_of(first), block_of(second));
  const unsigned char* freed = block_of(first);
  // While first and second are alive they hold different blocks. Releasing first must make its
  // block the one that third gets, while second's bytes stay untouched.
  first.reset();
  write_all(f.pair.far(), frame(c) + frame("small"));
  auto third = f.reader.read_message();
  auto fourth = f.reader.read_message();
  ASSERT_TRUE(third && fourth);
  EXPECT_EQ(block_of(third), freed);
  EXPECT_EQ(bytes_of(second), b);
  EXPECT_EQ(bytes_of(third), c);
  EXPECT_EQ(bytes_of(fourth), "small");
}

TEST(StreamReader, ReusedBlockOutlivesItsReaderAndAStreamCutMidFrame) {
  const std::string a = pattern(60000, 4);
  std::shared_ptr<kelvra::Message> kept;
  {
    SocketPair pair{false};
    auto reader = std::make_unique<StreamReader>(pair.near());
    reader->reuse_blocks(1 << 20);
    // The second frame is cut short: its block goes back when the reader ends.
    write_all(pair.far(), frame(a) + frame(pattern(120000, 5)).substr(0, 50000));
    // The second frame stops 50000 bytes in, mid-payload, so the next read has nothing whole to
    // give, no error and an open frame. kept must still read correctly after the reader is
    // destroyed.
    kept = reader->read_message();
    EXPECT_EQ(reader->read_message(), nullptr);
    EXPECT_EQ(reader->get_error(), 0);
    EXPECT_TRUE(reader->in_frame());
    reader.reset();
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(bytes_of(kept), a);
}

TEST(StreamReader, TwoFramesInOneReadComeOneAtATime) {
  Feeder f;
  write_all(f.pair.far(), frame("first") + frame("second"));
  auto a = f.reader.read_message();
  auto b = f.reader.read_message();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bytes_of(a), "first");
  EXPECT_EQ(bytes_of(b), "second");
  EXPECT_EQ(f.reader.read_message(), nullptr);
  EXPECT_EQ(f.reader.get_error(), 0);
  EXPECT_EQ(f.reader.get_read_data(), 11u);
}

TEST(StreamReader, LargestPayloadInThreeReadsIsIntact) {
  // A pipe holds the whole frame, so each part arrives as one read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Non-blocking so that read_message returns null instead of waiting when the pipe is empty.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  const std::string payload = pattern(MAX_FRAME_PAYLOAD, 5);
  const std::string bytes = frame(payload) + frame("next");
  StreamReader reader(fds[0]);
  std::vector<std::string> got;
  // Three header bytes, then up to byte 600000, then the rest with the "next" frame. No message is
  // complete before the last part.
  size_t cuts[] = {0, 3, 600000, bytes.size()};
  for (int part = 0; part < 3; ++part) {
    write_all(fds[1], bytes.substr(cuts[part], cuts[part + 1] - cuts[part]));
    while (auto message = reader.read_message()) got.push_back(bytes_of(message));
    EXPECT_EQ(reader.get_error(), 0);
    EXPECT_EQ(got.size(), part == 2 ? 2u : 0u);
  }
  ASSERT_EQ(got.size(), 2u);
  // EXPECT_TRUE avoids printing the huge strings on failure.
  EXPECT_TRUE(got[0] == payload);
  EXPECT_EQ(got[1], "next");
  close(fds[0]);
  close(fds[1]);
}

// Each row: the bytes sent, the error seen right after them, then one more
// byte and the error it causes (the length is judged when the byte after the
// header is parsed).
struct ErrorCase {
  const char* name;
  std::string bytes;
  int error_after_bytes;
  int error_after_next_byte;
};

class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, ReportsTheCode) {
  const ErrorCase& c = GetParam();
  Feeder f;
  EXPECT_EQ(f.feed(c.bytes), c.error_after_bytes);
  // Length errors show only once the byte after the header arrives, so one more byte is sent when
  // the first feed reported nothing.
  if (c.error_after_bytes == 0) EXPECT_EQ(f.feed("z"), c.error_after_next_byte);
  EXPECT_TRUE(f.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderErrors,
    ::testing::Values(ErrorCase{"length_above_limit", header(MAX_FRAME_PAYLOAD + 1), 0, -1},
                      ErrorCase{"length_zero", header(0), 0, -1},
                      ErrorCase{"length_4g_minus_1", header(0xffffffffu), 0, -1},
                      ErrorCase{"bad_marker", "\x10", -5, -5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamReader, BadMarkerAfterAGoodFrameDeliversTheFrameFirst) {
  Feeder f;
  EXPECT_EQ(f.feed(frame("ok") + "\x0e"), -5);
  EXPECT_EQ(f.messages, std::vector<std::string>{"ok"});
}

TEST(StreamReader, ClosedPeerEndsTheStream) {
  // Nothing, part of the header, the full header, and part of the payload: each must end in -2
  // with no message.
  for (size_t cut : {0, 3, 5, 9}) {
    Feeder f;
    EXPECT_EQ(f.feed(frame(pattern(20, 1)).substr(0, cut)), 0);
    EXPECT_EQ(f.close_peer(), -2) << "closed after " << cut << " bytes";
    EXPECT_TRUE(f.messages.empty());
  }
}

// What a stream must yield when it ends with the peer closing: the messages
// before the first fault and the fault's code.
std::pair<std::vector<std::string>, int> expected_parse(const std::string& s) {
  std::vector<std::string> messages;
  size_t i = 0;
  for (;;) {
    // Ending exactly at a frame boundary counts as the peer closing, -2.
    if (i == s.size()) return {messages, -2};
    if (static_cast<unsigned char>(s[i]) != 0x0f) return {messages, -5};
    // If no payload byte follows the header, the length has not been judged yet, so even a bad
    // length ends in -2 here, not -1.
    if (i + 5 >= s.size()) return {messages, -2};
    size_t length = 0;
    for (int k = 1; k <= 4; ++k) length = length * 256 + static_cast<unsigned char>(s[i + k]);
    // A length of zero or above MAX_FRAME_PAYLOAD is rejected.
    if (length == 0 || length > MAX_FRAME_PAYLOAD) return {messages, -1};
    if (i + 5 + length > s.size()) return {messages, -2};
    messages.push_back(s.substr(i + 5, length));
    i += 5 + length;
  }
}

TEST(StreamReader, RandomStreamsAndSplitsMatchTheFrameFormat) {
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    int frames = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < frames; ++i) {
      // One frame in four is up to 40000 bytes; the rest are at most 80.
      size_t length = random() % 4 == 0 ? 1 + random() % 40000 : 1 + random() % 80;
      stream += frame(pattern(length, static_cast<unsigned>(random())));
    }
    switch (random() % 5) {
      case 0:  // corrupt one byte anywhere (marker, length or payload)
        // The random byte may equal the old one, and expected_parse copes with that too.
        stream[random() % stream.size()] = static_cast<char>(random());
        break;
      case 1:  // cut short
        // This may cut the stream down to nothing.
        stream.resize(random() % stream.size());
        break;
      case 2:  // trailing garbage
        for (int i = 0, n = 1 + static_cast<int>(random() % 8); i < n; ++i) stream.push_back(static_cast<char>(random()));
        break;
      default:
        break;
    }
    auto [expected_messages, expected_error] = expected_parse(stream);
    Feeder f;
    int error = 0;
    // Feeding stops at the first error. Chunks are up to 16 or up to 30000 bytes, chosen by a coin
    // flip.
    for (size_t at = 0; at < stream.size() && error == 0;) {
      size_t n = std::min(stream.size() - at, 1 + random() % (random() % 2 ? 16 : 30000));
      error = f.feed(stream.substr(at, n));
      at += n;
    }
    // A stream fed without error must end with the code from closing the peer.
    if (error == 0) error = f.close_peer();
    ASSERT_EQ(error, expected_error) << "round " << round;
    ASSERT_EQ(f.messages, expected_messages) << "round " << round;
  }
}

}  // namespace
