// Dictionary values, keys and the packed forms of Dictionary and Header.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra/codec.h"
#include "kelvra/dictionary.h"

using namespace kelvra;

namespace {

// Copies the whole message from position 0 into a vector of its length.
std::vector<unsigned char> bytes_of(const Message& m) {
  std::vector<unsigned char> out(m.get_length());
  m.copy_data(0, out.data(), out.size());
  return out;
}

// Builds a 4-byte little-endian length prefix followed by the bytes. Only the low byte of the
// length is set, so it serves strings shorter than 256 bytes.
std::vector<unsigned char> lengthed(const std::string& s) {
  std::vector<unsigned char> out(4 + s.size(), 0);
  out[0] = static_cast<unsigned char>(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[4 + i] = static_cast<unsigned char>(s[i]);
  return out;
}

// Builds a BufferedMessage of exactly bytes.size() and copies the bytes in; the memcpy is skipped
// for empty input.
std::shared_ptr<Message> message_of(const std::vector<unsigned char>& bytes) {
  auto m = std::make_shared<BufferedMessage>(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(m->get_buffer(), bytes.data(), bytes.size());
  return m;
}

// Joins the parts in the order given.
std::vector<unsigned char> concat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Keys may use only ASCII letters, digits, '.' and '_', and the empty key is allowed. Anything
// else is rejected: space, '-', '/', newline, NUL, DEL or non-ASCII bytes. set silently drops a
// rejected key, so contains matches valid_argument_name.
TEST(Dictionary, KeyRule) {
  Dictionary d;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},        {"a.b_C9", true},  {"code", true},    {"bad key", false},
      {"\xC3\xA9", false}, {"a-b", false},   {"x\n", false},    {std::string("a\0b", 3), false},
      {"_._", true},     {"Z9", true},      {"a/b", false},    {"\x7F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.valid_argument_name(c.first), c.second) << c.first;
    Dictionary store;
    store.set<int>(c.first, 1);
    EXPECT_EQ(store.contains(c.first), c.second) << c.first;
  }
}

// Values are held as text: int -3 reads back as "-3", and bools as "1" or "0". Setting "b" twice
// replaces it, so there are 4 entries. Iteration follows sorted key order, not insertion order,
// and missing keys return the given default.
TEST(Dictionary, SetReplacesAndKeepsKeyOrder) {
  Dictionary d;
  d.set<int>("key", -3);
  d.set<std::string>("b", "text");
  d.set<bool>("a", true);
  d.set<bool>("c", false);
  d.set<std::string>("b", "again");
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.get<int>("key", 0), -3);
  EXPECT_EQ(d.get<std::string>("key", ""), "-3");
  EXPECT_EQ(d.get<std::string>("a", ""), "1");
  EXPECT_EQ(d.get<std::string>("c", ""), "0");
  EXPECT_EQ(d.get<std::string>("b", ""), "again");
  std::vector<std::string> keys;
  for (const auto& e : d) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "key"}));
  EXPECT_EQ(d.get<int>("missing", 17), 17);
  EXPECT_EQ(d.get<std::string>("missing", "dflt"), "dflt");
  EXPECT_TRUE(d.get<bool>("missing", true));
}

// Parsing skips leading whitespace, takes an optional sign and stops at the first non-digit:
// "12abc" gives 12, "3.9" gives 3 and "0x10" gives 0. No digits gives 0, and out-of-range values
// clamp to INT_MAX or INT_MIN.
TEST(Dictionary, IntFromText) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"42", 42},          {" 42", 42},          {"\t-7", -7},          {"+5", 5},
      {"12abc", 12},       {"abc", 0},           {"", 0},               {"-", 0},
      {"0x10", 0},         {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
      {"2147483647", INT_MAX}, {"-2147483648", INT_MIN}, {"3.9", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dictionary::string_as_T<int>(c.first), c.second) << "'" << c.first << "'";
  }
  for (int v : {0, -12, 2147483647, INT_MIN, 1000000}) {
    EXPECT_EQ(Dictionary::string_as_T<int>(Dictionary::T_as_string<int>(v)), v);
  }
  EXPECT_EQ(Dictionary::T_as_string<int>(1000000), "1000000");
}

// Only "no", "none", "n", "f", "false" and "0" read as false, matched case-insensitively and
// exactly. Anything else is true, including "", "off", " 0", "00" and "NO ". The default is the
// opposite of the expected value, so a lookup that fell back to it would fail.
TEST(Dictionary, BoolFromText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"no", false},  {"None", false}, {"f", false},   {"0", false},    {"FALSE", false},
      {"n", false},   {"fAlSe", false}, {"yes", true}, {"2", true},     {"", true},
      {"off", true},  {" 0", true},    {"00", true},   {"NO ", true},   {"true", true},
  };
  for (const auto& c : cases) {
    Dictionary d;
    d.set<std::string>("v", c.first);
    EXPECT_EQ(d.get<bool>("v", !c.second), c.second) << "'" << c.first << "'";
  }
}

// The packed form is a 4-byte count, then each key and value as length-prefixed strings in key
// order. The expected size is 4 + (4+4) + (4+1) + (4+3) + (4+1) = 29.
TEST(DictionaryPacking, ExactBytes) {
  EXPECT_EQ(bytes_of(*Message::pack(Dictionary())), (std::vector<unsigned char>{0, 0, 0, 0}));
  Dictionary d;
  d.set<std::string>("key", "0");
  d.set<int>("code", 5);
  auto packed = Message::pack(d);
  auto expect = concat({{2, 0, 0, 0}, lengthed("code"), lengthed("5"), lengthed("key"), lengthed("0")});
  EXPECT_EQ(expect.size(), 29u);
  EXPECT_EQ(bytes_of(*packed), expect);
}

// Packing measures first and allocates once: the message is exactly the
// size that was measured and sits on the writer's one block.
TEST(DictionaryPacking, OneExactBlock) {
  // The DummyWriter repeats the packing sequence to measure it, and pack must return a
  // BufferedMessage of exactly that length.
  Dictionary d;
  for (int i = 0; i < 50; ++i) d.set<int>("k" + std::to_string(i), i * 1000);
  DummyWriter measure;
  measure.write_integer(static_cast<int>(d.size()));
  for (const auto& e : d) {
    measure.write_string(e.first);
    measure.write_string(e.second);
  }
  auto packed = Message::pack(d);
  auto buffered = std::dynamic_pointer_cast<BufferedMessage>(packed);
  ASSERT_NE(buffered, nullptr);
  EXPECT_EQ(buffered->get_length(), measure.get_length());
  auto back = Message::unpack<Dictionary>(packed);
  EXPECT_EQ(back->size(), 50u);
  EXPECT_EQ(back->get<int>("k49", -1), 49000);
}

// The round trip keeps the empty key, a value with NUL and 0xFF bytes, a 100000-byte value, and
// false stored as "0". Pairs are compared in iteration order.
TEST(DictionaryPacking, RoundTripsArbitraryValues) {
  Dictionary d;
  d.set<std::string>("", "empty key");
  d.set<std::string>("bin", std::string("\0\xFF\n", 3));
  d.set<std::string>("long", std::string(100000, 'x'));
  d.set<bool>("flag", false);
  auto back = Message::unpack<Dictionary>(Message::pack(d));
  ASSERT_EQ(back->size(), d.size());
  auto a = d.begin();
  for (auto b = back->begin(); b != back->end(); ++a, ++b) EXPECT_EQ(*a, *b);
}

// A repeated key keeps the later value. An invalid key's value is still consumed, so the next pair
// is read correctly. The count is signed, so 0xFFFFFFFF (-1) and 0x80000000 both give an empty
// dictionary.
TEST(DictionaryUnpacking, CountsDuplicatesAndInvalidKeys) {
  auto pair = [](const std::string& k, const std::string& v) { return concat({lengthed(k), lengthed(v)}); };
  // A repeated key keeps the later value.
  auto dup = Message::unpack<Dictionary>(message_of(concat({{2, 0, 0, 0}, pair("k", "1"), pair("k", "2")})));
  EXPECT_EQ(dup->size(), 1u);
  EXPECT_EQ(dup->get<std::string>("k", ""), "2");
  // An invalid key is skipped and reading goes on; trailing bytes are ignored.
  auto skipped = Message::unpack<Dictionary>(
      message_of(concat({{2, 0, 0, 0}, pair("bad key", "1"), pair("ok", "2"), {9, 9, 9}})));
  EXPECT_EQ(skipped->size(), 1u);
  EXPECT_EQ(skipped->get<int>("ok", 0), 2);
  // A non-positive count is an empty dictionary whatever follows.
  for (std::vector<unsigned char> count : {std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF},
                                           std::vector<unsigned char>{0, 0, 0, 0x80}}) {
    EXPECT_EQ(Message::unpack<Dictionary>(message_of(concat({count, pair("a", "b")})))->size(), 0u);
  }
}

// A count of 3 with two pairs runs out of data, and an empty message cannot even hold the count. A
// key length of 0xFFFFFFFE is negative, so it throws length_error. A huge positive count fails
// only when the data runs out.
TEST(DictionaryUnpacking, MalformedInputThrows) {
  auto pair = [](const std::string& k, const std::string& v) { return concat({lengthed(k), lengthed(v)}); };
  EXPECT_THROW(Message::unpack<Dictionary>(message_of(concat({{3, 0, 0, 0}, pair("a", "1"), pair("b", "2")}))),
               EndOfBufferException);
  EXPECT_THROW(Message::unpack<Dictionary>(message_of({})), EndOfBufferException);
  EXPECT_THROW(Message::unpack<Dictionary>(message_of({1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF})), std::length_error);
  // A huge count over a short message ends at the end of the data.
  EXPECT_THROW(Message::unpack<Dictionary>(message_of(concat({{0xFF, 0xFF, 0xFF, 0x7F}, pair("a", "1")}))),
               EndOfBufferException);
}

// Source string, then the time as a microsecond long: 1500999 ns becomes 1500 µs = 0x05DC, stored
// low first as DC 05, and unpacks to 1500000 ns. -2500 ns truncates toward zero to -2 µs, which
// unpacks to -2000 ns.
TEST(HeaderPacking, ExactBytesAndTruncatedTime) {
  Header h("cam", Header::TimePoint(std::chrono::nanoseconds(1500999)));
  auto packed = Message::pack(h);
  auto expect = concat({lengthed("cam"), {0xDC, 0x05, 0, 0, 0, 0, 0, 0}});
  EXPECT_EQ(bytes_of(*packed), expect);
  auto back = Message::unpack<Header>(packed);
  EXPECT_EQ(back->source, "cam");
  EXPECT_EQ(back->timestamp.time_since_epoch().count(), 1500000);

  Header before_epoch("", Header::TimePoint(std::chrono::nanoseconds(-2500)));
  auto back2 = Message::unpack<Header>(Message::pack(before_epoch));
  EXPECT_EQ(back2->source, "");
  EXPECT_EQ(back2->timestamp.time_since_epoch().count(), -2000);
}

// A source with no timestamp after it, or a length of 9 with only 1 byte, throws end of buffer. A
// negative source length throws length_error before the timestamp is read.
TEST(HeaderUnpacking, MalformedInputThrows) {
  EXPECT_THROW(Message::unpack<Header>(message_of(lengthed("cam"))), EndOfBufferException);
  EXPECT_THROW(Message::unpack<Header>(message_of({9, 0, 0, 0, 'a'})), EndOfBufferException);
  EXPECT_THROW(Message::unpack<Header>(message_of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0})),
               std::length_error);
}
