// The typed writer and reader and the primitive encoding between them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelvra/codec.h"

using namespace kelvra;

namespace {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Copies the first get_length() bytes of the writer's block into a vector, so the result is a
// snapshot that later writes do not change.
std::vector<unsigned char> written(const MessageWriter& w) {
  return std::vector<unsigned char>(w.get_data(), w.get_data() + w.get_length());
}

// Builds a BufferedMessage of exactly bytes.size() and copies the bytes in; the memcpy is skipped
// for an empty vector so nothing is copied into a zero-length message.
std::shared_ptr<Message> message_of(const std::vector<unsigned char>& bytes) {
  auto m = std::make_shared<BufferedMessage>(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(m->get_buffer(), bytes.data(), bytes.size());
  return m;
}

// One typed write paired with the exact bytes it must produce; write returns the count the writer
// reports, so that count can be checked against bytes.size().
struct WriteCase {
  const char* name;
  std::function<int(MessageWriter&)> write;
  std::vector<unsigned char> bytes;
};

}  // namespace

// Expected bytes assume a little-endian host: -2 as a 16-bit value is 0xFFFE, stored low byte
// first as FE FF, and 1.0f is 0x3F800000, giving 00 00 80 3F. Strings are a 4-byte length then the
// raw bytes with no terminator, so an embedded NUL survives.
TEST(MessageWriter, TypedWritesProduceHostOrderBytes) {
  const std::vector<WriteCase> cases = {
      {"short", [](MessageWriter& w) { return w.write_short(-2); }, {0xFE, 0xFF}},
      {"integer", [](MessageWriter& w) { return w.write_integer(1); }, {1, 0, 0, 0}},
      {"bool true", [](MessageWriter& w) { return w.write_bool(true); }, {1}},
      {"bool false", [](MessageWriter& w) { return w.write_bool(false); }, {0}},
      {"long", [](MessageWriter& w) { return w.write_long(0x0102030405060708L); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"char", [](MessageWriter& w) { return w.write_char('z'); }, {'z'}},
      {"float", [](MessageWriter& w) { return w.write_float(1.0f); }, {0, 0, 0x80, 0x3F}},
      {"double", [](MessageWriter& w) { return w.write_double(-2.0); }, {0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"string", [](MessageWriter& w) { return w.write_string("abc"); }, {3, 0, 0, 0, 'a', 'b', 'c'}},
      {"empty string", [](MessageWriter& w) { return w.write_string(""); }, {0, 0, 0, 0}},
      {"string with NUL", [](MessageWriter& w) { return w.write_string(std::string("a\0b", 3)); },
       {3, 0, 0, 0, 'a', 0, 'b'}},
      {"raw bytes", [](MessageWriter& w) {
         const unsigned char raw[] = {9, 8};
         return w.write_buffer(raw, 2);
       }, {9, 8}},
  };
  // Each case runs twice: on a real writer to check the return value and bytes, and on a
  // DummyWriter, which must count the same length without storing anything.
  for (const auto& c : cases) {
    MessageWriter w;
    EXPECT_EQ(c.write(w), static_cast<int>(c.bytes.size())) << c.name;
    EXPECT_EQ(written(w), c.bytes) << c.name;
    DummyWriter dummy;
    c.write(dummy);
    EXPECT_EQ(dummy.get_length(), c.bytes.size()) << c.name << " (counted)";
  }
}

// A default writer has no block until its first write. The long and the short add up to 8 + 2 = 10
// bytes, and the message that takes the block over reports that same length.
TEST(MessageWriter, GrowthIsExact) {
  MessageWriter w;
  EXPECT_EQ(w.get_data(), nullptr);
  w.write_long(1);
  EXPECT_NE(w.get_data(), nullptr);
  w.write_short(2);
  EXPECT_EQ(w.get_length(), 10u);
  auto m = std::make_shared<BufferedMessage>(w);  // takes the block as it is
  EXPECT_EQ(m->get_length(), 10u);
}

// Six bytes of room: after a 4-byte integer, a second integer would need 8, so it throws without
// changing the length. A short then fits exactly (4 + 2 = 6), and any further char throws. Bytes
// land low first, so block[0] is 0x44.
TEST(MessageWriter, FixedWriterThrowsAndKeepsWhatItHas) {
  unsigned char block[6];
  MessageWriter w(block, sizeof block);
  w.write_integer(0x11223344);
  EXPECT_THROW(w.write_integer(5), EndOfBufferException);
  EXPECT_EQ(w.get_length(), 4u);
  EXPECT_EQ(w.write_short(7), 2);
  EXPECT_THROW(w.write_char('x'), EndOfBufferException);
  EXPECT_EQ(w.get_length(), 6u);
  EXPECT_EQ(block[0], 0x44);
  EXPECT_EQ(block[4], 7);
}

// clone_data copies the current bytes into a separate message, so later writes and direct edits to
// the writer's block do not reach it. An empty writer clones to a zero-length message.
TEST(MessageWriter, CloneIsASnapshot) {
  MessageWriter w;
  w.write_integer(42);
  auto clone = w.clone_data();
  w.write_integer(43);
  w.get_data()[0] = 0;  // the writer's block, not the clone's
  ASSERT_EQ(clone->get_length(), 4u);
  MessageReader r(clone);
  EXPECT_EQ(r.read_integer(), 42);
  EXPECT_EQ(MessageWriter().clone_data()->get_length(), 0u);
}

// One char read puts the reader at 1. Copying 2 bytes moves it to 3; asking for 100 copies only
// the 2 left and returns 2, and a further call returns 0. DummyWriter counts the requested 50
// bytes without reading, so its reader stays at position 0 although only 2 bytes exist.
TEST(MessageWriter, WriteFromReaderCopiesWhatIsLeft) {
  MessageReader r(message_of({1, 2, 3, 4, 5}));
  r.read_char();
  MessageWriter w;
  EXPECT_EQ(w.write_buffer(r, 2), 2);
  EXPECT_EQ(r.get_position(), 3u);
  EXPECT_EQ(w.write_buffer(r, 100), 2);
  EXPECT_EQ(written(w), (std::vector<unsigned char>{2, 3, 4, 5}));
  EXPECT_EQ(w.write_buffer(r, 100), 0);

  DummyWriter dummy;
  MessageReader untouched(message_of({1, 2}));
  EXPECT_EQ(dummy.write_buffer(untouched, 50), 50);
  EXPECT_EQ(dummy.get_length(), 50u);
  EXPECT_EQ(untouched.get_position(), 0u);
}

// A count of 0 used to reach the reader's copy_data, whose 0 means "all that
// is left", and overran the fixed writer's block.
TEST(MessageWriter, WriteFromReaderWithZeroCountCopiesNothing) {
  // The writer is given only 1 of the 2 bytes; block[1] is a guard that would change if the copy
  // ran past the writer's capacity.
  unsigned char block[2] = {0xEE, 0xEE};
  MessageWriter w(block, 1);
  MessageReader r(message_of({1, 2, 3, 4}));
  EXPECT_EQ(w.write_buffer(r, 0), 0);
  EXPECT_EQ(r.get_position(), 0u);
  EXPECT_EQ(block[0], 0xEE);
  EXPECT_EQ(block[1], 0xEE);
}

// "hello" takes 4 + 5 = 9 bytes and the integer 4, giving 13; a DummyWriter never allocates, so
// get_data() stays null.
TEST(MessageWriter, DummyWriterCountsMixedWrites) {
  DummyWriter d;
  d.write_string("hello");
  d.write_integer(1);
  EXPECT_EQ(d.get_length(), 13u);
  EXPECT_EQ(d.get_data(), nullptr);
}

// The bytes carry no type tags, so values must be read back in exactly the order they were
// written. The timestamp is stored as microseconds, so 123456789 ns comes back as 123456000 ns.
TEST(MessageReader, ReadsBackEveryTypeInOrder) {
  MessageWriter w;
  w.write_short(-300);
  w.write_integer(-70000);
  w.write_bool(true);
  w.write_long(-5000000000L);
  w.write_char('q');
  w.write_float(3.5f);
  w.write_double(-0.125);
  w.write_string("xyz");
  write_timestamp(w, TimePoint(std::chrono::nanoseconds(123456789)));
  MessageReader r(w.clone_data());
  EXPECT_EQ(r.get_length(), w.get_length());
  EXPECT_EQ(r.read_short(), -300);
  EXPECT_EQ(r.read_integer(), -70000);
  EXPECT_TRUE(r.read_bool());
  EXPECT_EQ(r.read_long(), -5000000000L);
  EXPECT_EQ(r.read_char(), 'q');
  EXPECT_EQ(r.read_float(), 3.5f);
  EXPECT_EQ(r.read_double(), -0.125);
  EXPECT_EQ(r.read_string(), "xyz");
  EXPECT_EQ(read_timestamp(r).time_since_epoch().count(), 123456000);
  EXPECT_EQ(r.get_position(), r.get_length());
  EXPECT_THROW(r.read_char(), EndOfBufferException);
}

// Any nonzero byte reads as true: 2 and 0xFF both do.
TEST(MessageReader, AnyNonZeroByteIsTrue) {
  MessageReader r(message_of({2, 0, 0xFF}));
  EXPECT_TRUE(r.read_bool());
  EXPECT_FALSE(r.read_bool());
  EXPECT_TRUE(r.read_bool());
}

// Seven bytes with one consumed: read_long needs 8 but only 6 remain, so it throws and the
// position stays 1. read_integer then reads bytes 1..4 low first as 0x05040302 and moves to 5.
// Copying 3 bytes with only 2 left throws and leaves the position at 5.
TEST(MessageReader, ShortReadThrowsAndKeepsPosition) {
  MessageReader r(message_of({1, 2, 3, 4, 5, 6, 7}));
  r.read_char();
  EXPECT_THROW(r.read_long(), EndOfBufferException);
  EXPECT_EQ(r.get_position(), 1u);
  EXPECT_EQ(r.read_integer(), 0x05040302);
  unsigned char d[4];
  EXPECT_THROW(r.copy_data(d, 3), EndOfBufferException);
  EXPECT_EQ(r.get_position(), 5u);
}

// A length of 0 copies everything from the position to the end: after skipping 3, d receives bytes
// 3..9 and the position reaches 10. With nothing left, the same call copies nothing and does not
// throw.
TEST(MessageReader, CopyDataZeroMeansEverythingLeft) {
  MessageReader r(message_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  unsigned char skip[3];
  r.copy_data(skip, 3);
  unsigned char d[10] = {};
  r.copy_data(d, 0);
  EXPECT_EQ(r.get_position(), 10u);
  EXPECT_EQ(d[0], 3);
  EXPECT_EQ(d[6], 9);
  r.copy_data(d, 0);  // nothing left: reads nothing and succeeds
  EXPECT_EQ(r.get_position(), 10u);
}

// A reader over a null message acts like one over an empty message: its length is 0 and any read
// throws EndOfBufferException.
TEST(MessageReader, NullMessageReadsAsEmpty) {
  MessageReader r(nullptr);
  EXPECT_EQ(r.get_length(), 0u);
  EXPECT_THROW(r.read_integer(), EndOfBufferException);
}

// The 4-byte length is consumed before its value is judged, so a failed
// read_string leaves the position just past the length prefix.
TEST(MessageReader, ReadStringLengthChecks) {
  // One input: its bytes, the expected string or exception kind, and where the position must end
  // up.
  struct Case {
    std::vector<unsigned char> bytes;
    const char* expect;  // the string, or "length" / "end" for the exception
    size_t position_after;
  };
  // A length of 0 gives "" and ignores any trailing byte. 0xFFFFFFFF and 0x80000000 are negative
  // lengths, so they throw length_error. A length of 5 with 2 bytes, or 0x7FFFFFFF with 1 byte,
  // runs out. A 3-byte input cannot even hold the prefix, so it throws with the position still at
  // 0.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, "", 4},
      {{0, 0, 0, 0, 'x'}, "", 4},
      {{2, 0, 0, 0, 'h', 'i'}, "hi", 6},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "length", 4},
      {{0, 0, 0, 0x80, 'a'}, "length", 4},
      {{5, 0, 0, 0, 'a', 'b'}, "end", 4},
      {{0xFF, 0xFF, 0xFF, 0x7F, 'a'}, "end", 4},
      {{1, 0, 0}, "end", 0},
  };
  for (const auto& c : cases) {
    MessageReader r(message_of(c.bytes));
    std::string expect = c.expect;
    if (expect == "length") {
      EXPECT_THROW(r.read_string(), std::length_error);
    } else if (expect == "end") {
      EXPECT_THROW(r.read_string(), EndOfBufferException);
    } else {
      EXPECT_EQ(r.read_string(), expect);
    }
    EXPECT_EQ(r.get_position(), c.position_after) << expect;
  }
}

// debug_peek takes an absolute position, not one relative to the read position, and stops at the
// end of the data. Peeking 10 bytes from 2 prints only bytes 2 and 3, and peeking from 4 prints
// nothing. The read position stays at 1.
TEST(MessageReader, DebugPeekPrintsAbsolutePositionsWithoutMoving) {
  MessageReader r(message_of({'a', 'b', 'c', 'd'}));
  r.read_char();
  testing::internal::CaptureStdout();
  r.debug_peek(2, 10);
  r.debug_peek(4, 10);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, " 0002: (0X63)   99 c\n 0003: (0X64)  100 d\n");
  EXPECT_EQ(r.get_position(), 1u);
}

// write_timestamp stores nanoseconds divided by 1000 as a long, truncated toward zero: -1999
// becomes -1, not -2, and 1500999 becomes 1500. read_timestamp multiplies back by 1000, so a
// stored 5 reads as 5000 ns.
TEST(Timestamps, MicrosecondsTruncatedTowardZero) {
  const std::vector<std::pair<long, long>> cases = {
      {1999, 1}, {-1999, -1}, {1000, 1}, {999, 0}, {-999, 0}, {1500999, 1500}};
  for (const auto& c : cases) {
    MessageWriter w;
    write_timestamp(w, TimePoint(std::chrono::nanoseconds(c.first)));
    MessageReader r(w.clone_data());
    EXPECT_EQ(r.read_long(), c.second) << c.first << " ns";
  }
  MessageWriter w;
  w.write_long(5);
  MessageReader r(w.clone_data());
  EXPECT_EQ(read_timestamp(r).time_since_epoch().count(), 5000);
}
