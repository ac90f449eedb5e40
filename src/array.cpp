// Arrays that own or borrow a block, tensors over them, and their buffer view.
#include "kelvra/array.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelvra {

size_t multiply_dimensions(any_container<size_t> dims) {
  if (dims->empty()) return 0;
  // Any zero makes the product 0, even when the other factors would overflow.
  if (std::find(dims->begin(), dims->end(), size_t(0)) != dims->end()) return 0;
  size_t product = 1;
  for (size_t d : *dims) {
    if (__builtin_mul_overflow(product, d, &product)) throw std::overflow_error("Tensor dimensions too large");
  }
  return product;
}

// Validates the type and the total size before anything is allocated or
// wrapped, so a failing constructor leaves the caller's data alone.
static size_t tensor_size(const std::vector<size_t>& shape, DataType type) {
  size_t element = Tensor::get_type_bytes(type);
  size_t size;
  if (__builtin_mul_overflow(multiply_dimensions(shape), element, &size))
    throw std::overflow_error("Tensor dimensions too large");
  return size;
}

Array::Array(size_t size)
    : size(size), data(size ? static_cast<unsigned char*>(std::malloc(size)) : nullptr) {
  if (size && !data) throw std::bad_alloc();
}

Array::Array(size_t size, unsigned char* data, Release release)
    : size(size), data(data), release(std::move(release)) {}

Array::~Array() {
  if (release) {
    release();
  } else {
    std::free(data);
  }
}

Tensor::Tensor() : Array(size_t(0)), type(UINT8) {}

Tensor::Tensor(any_container<size_t> shape, DataType type)
    : Array(tensor_size(*shape, type)), shape_(std::move(*shape)), type(type) {}

Tensor::Tensor(any_container<size_t> shape, DataType type, unsigned char* data, Release release)
    : Array(tensor_size(*shape, type), data, std::move(release)), shape_(std::move(*shape)), type(type) {}

size_t Tensor::get_type_bytes(DataType type) {
  switch (type) {
    case UINT8:
    case INT8:
      return 1;
    case UINT16:
    case INT16:
      return 2;
    case UINT32:
    case INT32:
    case FLOAT32:
      return 4;
    case FLOAT64:
      return 8;
  }
  throw std::runtime_error("Unsupported data type");
}

ArrayBuffer::ArrayBuffer(std::shared_ptr<Array> array, std::function<void()> callback)
    : array(std::move(array)), callback(std::move(callback)) {}

ArrayBuffer::~ArrayBuffer() {
  if (callback) callback();
  array.reset();
}

size_t ArrayBuffer::copy_data(size_t position, unsigned char* destination, size_t length) const {
  size_t size = array->get_size();
  if (position >= size) return 0;
  size_t n = std::min(length, size - position);
  std::memcpy(destination, array->get_data() + position, n);
  return n;
}

}  // namespace kelvra
