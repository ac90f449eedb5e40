// Arrays, tensors and the buffer view over an array.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "kelvra/array.h"

using namespace kelvra;

TEST(Tensor, ElementSizes) {
  const std::vector<std::pair<int, size_t>> supported = {
      {1, 1}, {2, 2}, {3, 4}, {4, 1}, {5, 2}, {6, 4}, {10, 4}, {11, 8}};
  for (const auto& c : supported) {
    // Each accepted type id maps to its element size in bytes.
    EXPECT_EQ(Tensor::get_type_bytes(static_cast<DataType>(c.first)), c.second) << c.first;
  }
  // Any other id, including 0, negatives and large values, throws with this exact message.
  for (int unsupported : {0, 7, 8, 9, 12, -1, 255}) {
    try {
      Tensor::get_type_bytes(static_cast<DataType>(unsupported));
      ADD_FAILURE() << unsupported << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported data type");
    }
  }
}

TEST(MultiplyDimensions, ProductsAndOverflow) {
  const size_t max = std::numeric_limits<size_t>::max();
  // An empty dimension list gives 0, not 1.
  EXPECT_EQ(multiply_dimensions({}), 0u);
  EXPECT_EQ(multiply_dimensions({2, 3, 4}), 24u);
  EXPECT_EQ(multiply_dimensions({5, 0}), 0u);
  EXPECT_EQ(multiply_dimensions({7}), 7u);
  EXPECT_EQ(multiply_dimensions({max, 1}), max);
  // A zero anywhere gives 0, even when the other factors would overflow together.
  EXPECT_EQ(multiply_dimensions({max, max, 0}), 0u);
  // 2^32 times 2^32 is 2^64, one past size_t, so it throws instead of wrapping to 0.
  EXPECT_THROW(multiply_dimensions({size_t(1) << 32, size_t(1) << 32}), std::overflow_error);
  EXPECT_THROW(multiply_dimensions({max, 2}), std::overflow_error);
  EXPECT_EQ(multiply_dimensions(std::vector<size_t>{6, 7}), 42u);
}

TEST(Tensor, ShapeTypeAndSize) {
  Tensor t({2, 3}, FLOAT32);
  // get_size is in bytes: 2 × 3 elements of 4 bytes is 24.
  EXPECT_EQ(t.get_size(), 24u);
  EXPECT_EQ(t.ndims(), 2);
  EXPECT_EQ(t.shape(0), 2u);
  EXPECT_EQ(t.shape(1), 3u);
  EXPECT_EQ(t.dims(), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(t.get_bytes(), 4u);
  EXPECT_EQ(t.get_type(), FLOAT32);
  ASSERT_NE(t.get_data(), nullptr);
  // Writing every byte checks the allocation really is that large.
  std::memset(t.get_data(), 1, t.get_size());

  Tensor empty;
  EXPECT_EQ(empty.get_size(), 0u);
  EXPECT_EQ(empty.ndims(), 0);
  EXPECT_EQ(empty.get_type(), UINT8);
  EXPECT_EQ(Tensor({}, FLOAT64).get_size(), 0u);
}

// Byte sizes that do not fit 64 bits used to wrap to a small allocation that
// the caller then filled according to the shape.
TEST(Tensor, OversizedShapesThrowBeforeAllocating) {
  const size_t max = std::numeric_limits<size_t>::max();
  // max/2 × 3 overflows the element count; the next three overflow only once multiplied by the
  // element size, for example 2^62 × 8 bytes is 2^65.
  EXPECT_THROW(Tensor({max / 2, 3}, UINT8), std::overflow_error);
  EXPECT_THROW(Tensor({size_t(1) << 62}, FLOAT64), std::overflow_error);
  EXPECT_THROW(Tensor({size_t(1) << 62}, INT32), std::overflow_error);
  EXPECT_THROW(Tensor({size_t(1) << 32, size_t(1) << 31}, UINT16), std::overflow_error);
  // max/2 bytes fits in size_t, so the size passes and the allocation itself fails.
  EXPECT_THROW(Tensor({max / 2}, UINT8), std::bad_alloc);
}

TEST(Tensor, RejectedTypeOrShapeLeavesBorrowedDataAlone) {
  int releases = 0;
  unsigned char data[4] = {1, 2, 3, 4};
  // A rejected type or shape throws before the tensor takes the block, so its release never runs.
  EXPECT_THROW(Tensor({2, 2}, static_cast<DataType>(7), data, [&] { ++releases; }), std::runtime_error);
  EXPECT_THROW(Tensor({size_t(1) << 63, 4}, UINT16, data, [&] { ++releases; }), std::overflow_error);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(data[0], 1);
  {
    // Accepted borrowed data is used in place and released once, at destruction.
    Tensor t({2, 2}, UINT8, data, [&] { ++releases; });
    EXPECT_EQ(t.get_data(), data);
    EXPECT_EQ(t.get_size(), 4u);
  }
  EXPECT_EQ(releases, 1);
}

TEST(Array, OwnershipOnDestruction) {
  int releases = 0;
  unsigned char borrowed[8] = {7};
  { Array a(8, borrowed, [&] { ++releases; }); }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(borrowed[0], 7);  // never freed: freeing a stack block would abort

  // An empty release means the block is the array's to free.
  auto* owned = static_cast<unsigned char*>(std::malloc(16));
  { Array a(16, owned, nullptr); }
  Array fresh(8);
  ASSERT_NE(fresh.get_data(), nullptr);
  EXPECT_EQ(fresh.get_size(), 8u);
  EXPECT_EQ(Array().get_size(), 0u);
  // Half of size_t's range cannot be allocated, so bad_alloc is thrown.
  EXPECT_THROW(Array(std::numeric_limits<size_t>::max() / 2), std::bad_alloc);
}

TEST(ArrayBuffer, ReadsTheArrayAndSignalsItsEnd) {
  auto array = std::make_shared<Array>(10);
  for (int i = 0; i < 10; ++i) array->get_data()[i] = static_cast<unsigned char>(i);
  int callbacks = 0;
  {
    ArrayBuffer b(array, [&] {
      ++callbacks;
      EXPECT_EQ(array.use_count(), 2);  // still held while the callback runs
    });
    EXPECT_EQ(b.get_length(), 10u);
    unsigned char d[5] = {};
    // Copies are clamped to what remains: from offset 8 only 2 of the 5 requested bytes exist.
    EXPECT_EQ(b.copy_data(8, d, 5), 2u);
    EXPECT_EQ(d[0], 8);
    EXPECT_EQ(d[1], 9);
    // At the end of the array nothing is copied.
    EXPECT_EQ(b.copy_data(10, d, 5), 0u);
    EXPECT_EQ(b.copy_data(0, d, 5), 5u);
    EXPECT_EQ(d[4], 4);
  }
  // The callback ran once, when the buffer was destroyed, and the buffer's reference went with it.
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(array.use_count(), 1);
  { ArrayBuffer without_callback(array, nullptr); }
  EXPECT_EQ(array.use_count(), 1);
}
