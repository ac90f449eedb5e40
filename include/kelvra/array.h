// Arrays and tensors: flat blocks that either own malloc'd memory or borrow
// someone else's (typically a numpy array) through a release function.
//
//   Tensor t({1080, 1920, 3}, UINT8);        // owns 6220800 bytes
//   auto buffer = std::make_shared<ArrayBuffer>(tensor_ptr, nullptr);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kelvra/buffer.h"

namespace kelvra {

// Element types; the values are the type codes of serialised tensors.
enum DataType : int {
  UINT8 = 1,
  UINT16 = 2,
  UINT32 = 3,
  INT8 = 4,
  INT16 = 5,
  INT32 = 6,
  FLOAT32 = 10,
  FLOAT64 = 11,
};

// Product of the dimensions; 0 for an empty list. Throws std::overflow_error
// when the product does not fit 64 bits.
size_t multiply_dimensions(any_container<size_t> dims);

class Array {
 public:
  using Release = std::function<void()>;

  Array() : Array(size_t(0)) {}
  // Allocates size bytes; throws std::bad_alloc on failure.
  explicit Array(size_t size);
  // Wraps data without copying. With release set, release runs once on
  // destruction and data is never freed; with release empty, data came from
  // malloc and is freed.
  Array(size_t size, unsigned char* data, Release release);
  virtual ~Array();
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  virtual size_t get_size() const { return size; }
  unsigned char* get_data() const { return data; }

 protected:
  size_t size;
  unsigned char* data;
  Release release;
};

class Tensor : public Array {
 public:
  Tensor();
  // Throws "Unsupported data type" before allocating anything.
  Tensor(any_container<size_t> shape, DataType type);
  // Wraps the caller's data; on an unsupported type throws and never calls release.
  Tensor(any_container<size_t> shape, DataType type, unsigned char* data, Release release);
  ~Tensor() override = default;

  size_t shape(size_t i) const { return shape_[i]; }
  uint8_t ndims() const { return static_cast<uint8_t>(shape_.size()); }
  std::vector<size_t> dims() const { return shape_; }
  DataType get_type() const { return type; }
  // Element size, not the total size.
  size_t get_bytes() const { return get_type_bytes(type); }

  static size_t get_type_bytes(DataType type);

 private:
  std::vector<size_t> shape_;
  DataType type;
};

// Presents an Array as a Buffer so its bytes can join a message uncopied.
// callback (may be empty) runs once when the buffer is destroyed.
class ArrayBuffer : public Buffer {
 public:
  ArrayBuffer(std::shared_ptr<Array> array, std::function<void()> callback);
  ~ArrayBuffer() override;
  size_t get_length() const override { return array->get_size(); }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override;

 private:
  std::shared_ptr<Array> array;
  std::function<void()> callback;
};

}  // namespace kelvra
