// Buffers and the message classes that compose them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "kelvra/buffer.h"
#include "kelvra/codec.h"

using namespace kelvra;

namespace {

std::shared_ptr<BufferedMessage> bytes_message(const std::vector<unsigned char>& bytes) {
  auto m = std::make_shared<BufferedMessage>(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(m->get_buffer(), bytes.data(), bytes.size());
  return m;
}

std::vector<unsigned char> iota_bytes(size_t n, unsigned char first) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

std::vector<unsigned char> all_bytes(const Buffer& b) {
  std::vector<unsigned char> out(b.get_length());
  EXPECT_EQ(b.copy_data(0, out.data(), out.size()), out.size());
  return out;
}

// A borrowed block that records whether it is still intact.
struct BorrowedBlock {
  unsigned char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
};

}  // namespace

TEST(MemoryBuffer, CopyDataClampsToTheEnd) {
  BorrowedBlock block;
  MemoryBuffer b(block.bytes, 10, false);
  unsigned char d[16] = {};
  EXPECT_EQ(b.copy_data(7, d, 16), 3u);
  EXPECT_EQ(d[0], 8);
  EXPECT_EQ(d[2], 10);
  EXPECT_EQ(b.copy_data(10, d, 16), 0u);
  EXPECT_EQ(b.copy_data(1000, d, 16), 0u);
  EXPECT_EQ(b.copy_data(0, d, 0), 0u);
}

TEST(MemoryBuffer, BorrowedBlockSurvivesDestruction) {
  BorrowedBlock block;
  { MemoryBuffer b(block.bytes, 10, false); }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(block.bytes[i], i + 1);
}

TEST(MemoryBuffer, OwnedBlockIsWritableAndSized) {
  MemoryBuffer b(size_t(32));
  ASSERT_NE(b.get_buffer(), nullptr);
  std::memset(b.get_buffer(), 0xAB, 32);
  EXPECT_EQ(all_bytes(b), std::vector<unsigned char>(32, 0xAB));
  MemoryBuffer empty(size_t(0));
  EXPECT_EQ(empty.get_length(), 0u);
}

TEST(MemoryBuffer, ImpossibleAllocationThrowsBadAlloc) {
  EXPECT_THROW(MemoryBuffer(static_cast<size_t>(-1) / 2), std::bad_alloc);
  EXPECT_THROW(BufferedMessage(-1), std::length_error);
}

TEST(BufferedMessage, TakesTheWritersBlockWithoutCopying) {
  MessageWriter writer;
  writer.write_string("abc");
  unsigned char* block = writer.get_data();
  auto m = std::make_shared<BufferedMessage>(writer);
  EXPECT_EQ(m->get_length(), 7u);
  EXPECT_EQ(m->get_buffer(), block);
  EXPECT_FALSE(writer.is_owned());
  EXPECT_EQ(writer.get_length(), 7u);
  EXPECT_EQ(all_bytes(*m), (std::vector<unsigned char>{3, 0, 0, 0, 'a', 'b', 'c'}));
}

// A writer with spare room used to go on writing into a block that the
// message now owns (and may already have freed).
TEST(BufferedMessage, WriterCannotWriteIntoAHandedOverBlock) {
  MessageWriter writer(64);
  writer.write_integer(7);
  auto m = std::make_shared<BufferedMessage>(writer);
  EXPECT_THROW(writer.write_integer(8), EndOfBufferException);
  EXPECT_EQ(writer.get_length(), 4u);
  EXPECT_EQ(m->get_length(), 4u);
}

// Cloning after the handover used to copy from the block the message owns,
// which is freed memory once the message is gone.
TEST(BufferedMessage, WriterCannotCloneAHandedOverBlock) {
  MessageWriter writer;
  writer.write_integer(7);
  std::make_shared<BufferedMessage>(writer).reset();
  EXPECT_THROW(writer.clone_data(), EndOfBufferException);
}

TEST(BufferedMessage, FixedWritersBlockStaysBorrowed) {
  unsigned char block[8] = {};
  {
    MessageWriter writer(block, sizeof block);
    writer.write_integer(0x01020304);
    MemoryBuffer b(writer);
    EXPECT_EQ(b.get_buffer(), block);
  }  // would crash freeing a stack block if it were owned
  EXPECT_EQ(block[0], 4);
}

TEST(MultiBufferMessage, EmptyListsAndEmptyMembers) {
  MultiBufferMessage none;
  EXPECT_EQ(none.get_length(), 0u);
  MultiBufferMessage empties({bytes_message({}), bytes_message({}), nullptr});
  EXPECT_EQ(empties.get_length(), 0u);
  EXPECT_TRUE(empties.get_buffers().empty());
  unsigned char d[4];
  EXPECT_EQ(empties.copy_data(0, d, 4), 0u);
}

TEST(MultiBufferMessage, DropsEmptyMembersAndCopiesAcrossBoundaries) {
  auto a = bytes_message(iota_bytes(4, 0));
  auto b = bytes_message(iota_bytes(10, 100));
  MultiBufferMessage m({a, bytes_message({}), b});
  EXPECT_EQ(m.get_length(), 14u);
  ASSERT_EQ(m.get_buffers().size(), 2u);
  EXPECT_EQ(m.get_buffers()[1], b);

  unsigned char d[100];
  EXPECT_EQ(m.copy_data(2, d, 5), 5u);
  EXPECT_EQ(std::vector<unsigned char>(d, d + 5), (std::vector<unsigned char>{2, 3, 100, 101, 102}));
  EXPECT_EQ(m.copy_data(12, d, 100), 2u);
  EXPECT_EQ(d[0], 108);
  EXPECT_EQ(d[1], 109);
  EXPECT_EQ(m.copy_data(14, d, 100), 0u);
}

// Every (position, length) window over a message of many small parts equals
// the same window of the flat concatenation.
TEST(MultiBufferMessage, EveryWindowMatchesTheFlatConcatenation) {
  std::vector<std::shared_ptr<Buffer>> parts;
  std::vector<unsigned char> flat;
  for (size_t size : {3, 0, 1, 7, 2, 0, 5}) {
    auto part = iota_bytes(size, static_cast<unsigned char>(flat.size() * 3));
    parts.push_back(bytes_message(part));
    flat.insert(flat.end(), part.begin(), part.end());
  }
  parts.push_back(std::make_shared<PrimitiveBuffer<int>>(0x0A0B0C0D));
  for (unsigned char c : {0x0D, 0x0C, 0x0B, 0x0A}) flat.push_back(c);
  MultiBufferMessage m(parts);
  ASSERT_EQ(m.get_length(), flat.size());
  for (size_t pos = 0; pos <= flat.size(); ++pos) {
    for (size_t len = 0; len <= flat.size() + 1; ++len) {
      std::vector<unsigned char> d(len + 1, 0xEE);
      size_t expect = pos < flat.size() ? std::min(len, flat.size() - pos) : 0;
      ASSERT_EQ(m.copy_data(pos, d.data(), len), expect) << pos << "," << len;
      ASSERT_TRUE(std::equal(d.begin(), d.begin() + expect, flat.begin() + pos)) << pos << "," << len;
      ASSERT_EQ(d[expect], 0xEE) << "wrote past the copied range at " << pos << "," << len;
    }
  }
}

// A member whose length can change after composition.
class ResizableBuffer : public Buffer {
 public:
  explicit ResizableBuffer(size_t n) : size(n) {}
  size_t get_length() const override { return size; }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override {
    if (position >= size) return 0;
    size_t n = std::min(length, size - position);
    std::memset(destination, 0x77, n);
    return n;
  }
  size_t size;
};

TEST(MultiBufferMessage, IndexIsStaleUntilRebuild) {
  auto r = std::make_shared<ResizableBuffer>(2);
  MultiBufferMessage m({bytes_message({1}), r, bytes_message({2})});
  EXPECT_EQ(m.get_length(), 4u);
  r->size = 5;
  EXPECT_EQ(m.get_length(), 4u);
  m.rebuild();
  EXPECT_EQ(m.get_length(), 7u);
  EXPECT_EQ(all_bytes(m), (std::vector<unsigned char>{1, 0x77, 0x77, 0x77, 0x77, 0x77, 2}));
  // Shrinking below the sampled index must neither wrap nor overrun.
  r->size = 0;
  std::vector<unsigned char> d(8, 0xEE);
  EXPECT_LE(m.copy_data(2, d.data(), 7), 5u);
  EXPECT_EQ(d[7], 0xEE);
  m.rebuild();
  EXPECT_EQ(m.get_length(), 2u);
  EXPECT_EQ(m.get_buffers().size(), 2u);
}

TEST(OffsetBufferMessage, IsTheTailOfItsBuffer) {
  auto a = bytes_message(iota_bytes(4, 0));
  auto b = bytes_message(iota_bytes(6, 50));
  auto multi = std::make_shared<MultiBufferMessage>(any_container<std::shared_ptr<Buffer>>{a, b});
  OffsetBufferMessage tail(multi, 3);
  EXPECT_EQ(tail.get_length(), 7u);
  EXPECT_EQ(all_bytes(tail), (std::vector<unsigned char>{3, 50, 51, 52, 53, 54, 55}));
  unsigned char d[4];
  EXPECT_EQ(tail.copy_data(5, d, 4), 2u);
  EXPECT_EQ(d[0], 54);
}

TEST(OffsetBufferMessage, OffsetLimits) {
  auto b = bytes_message(iota_bytes(5, 0));
  EXPECT_EQ(OffsetBufferMessage(b, 5).get_length(), 0u);
  try {
    OffsetBufferMessage(b, 6);
    FAIL() << "no exception";
  } catch (const EndOfBufferException& e) {
    EXPECT_STREQ(e.what(), "End of buffer");
  }
  EXPECT_THROW(OffsetBufferMessage(nullptr, 0), std::invalid_argument);
}

TEST(PrimitiveBuffer, HoldsTheValuesHostBytes) {
  PrimitiveBuffer<int> p(258);
  EXPECT_EQ(p.get_length(), 4u);
  EXPECT_EQ(all_bytes(p), (std::vector<unsigned char>{2, 1, 0, 0}));
  unsigned char d[10] = {};
  EXPECT_EQ(p.copy_data(2, d, 10), 2u);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(p.copy_data(4, d, 10), 0u);
}

TEST(Buffer, InspectDataDumpsOneLinePerByte) {
  auto m = bytes_message({0x41, 0x00});
  std::ostringstream out;
  m->inspect_data(out);
  EXPECT_EQ(out.str(), " 0000: (0X41)   65 A\n 0001: (0000)    0 \n");
  std::ostringstream none;
  bytes_message({})->inspect_data(none);
  EXPECT_EQ(none.str(), "");
}

// Large blocks that messages give back are reused by the next writer of a
// similar size, and only a few are kept. A kept block still holds the bytes
// it had (a fresh one would not), which is how reuse shows here.
TEST(BlockCache, LargeBlocksComeBackForSimilarSizesAndOnlyAFewAreKept) {
  constexpr size_t size = 1 << 20;
  auto mark = [](unsigned char* block, size_t n, unsigned char value) {
    block[0] = block[n / 2] = block[n - 1] = value;
  };
  auto marked = [](const unsigned char* block, size_t n, unsigned char value) {
    return block[0] == value && block[n / 2] == value && block[n - 1] == value;
  };

  // Through a writer and the message that takes its block over.
  {
    MessageWriter writer(size);
    writer.write_buffer(std::vector<unsigned char>(size, 0xA5).data(), size);
    auto message = std::make_shared<BufferedMessage>(writer);
  }
  {
    MessageWriter again(size);
    EXPECT_TRUE(marked(again.get_data(), size, 0xA5));
  }

  // Six blocks given back, at most four kept; sizes far off are not served
  // from them.
  std::vector<unsigned char*> blocks;
  size_t capacity = 0;
  for (int i = 0; i < 6; ++i) {
    blocks.push_back(take_block(size, &capacity));
    ASSERT_NE(blocks.back(), nullptr);
    ASSERT_GE(capacity, size);
    mark(blocks.back(), size, static_cast<unsigned char>(i + 1));
  }
  for (unsigned char* block : blocks) give_block(block, size);
  unsigned char* small = take_block(size / 3, &capacity);
  EXPECT_EQ(capacity, size / 3);  // a kept 1 MiB block would waste more than half
  give_block(small, capacity);
  unsigned char* large = take_block(2 * size, &capacity);
  EXPECT_EQ(capacity, 2 * size);
  std::free(large);

  int reused = 0;
  for (int i = 0; i < 6; ++i) {
    unsigned char* block = take_block(size, &capacity);
    ASSERT_NE(block, nullptr);
    for (int j = 0; j < 6; ++j) reused += marked(block, size, static_cast<unsigned char>(j + 1)) ? 1 : 0;
    std::free(block);
  }
  EXPECT_EQ(reused, 4);
}
