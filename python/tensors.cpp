// Arrays and tensors in messages, converted to and from numpy arrays.
//
// Serialised array: u64 length, then the bytes. Serialised tensor: u64 ndims,
// ndims x u64 shape, u8 type code, then the elements in row-major order.
// Reading copies the bytes once into a library tensor and hands Python a view
// on it; writing wraps the numpy memory as a tensor and copies it once into
// the message.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "kelvra/array.h"
#include "kelvra/buffer.h"
#include "kelvra/codec.h"

using kelvra::DataType;
using kelvra::MessageReader;
using kelvra::MessageWriter;
using kelvra::Tensor;

namespace {

using SharedTensor = std::shared_ptr<Tensor>;

// Array lengths travel in 64 bits but are read back as a signed 32-bit value.
constexpr uint64_t kMaxArrayLength = INT32_MAX;

// Frees the tensor once the last numpy array over its memory is collected.
// The destructor's address also marks a capsule as one of ours.
void release_tensor_capsule(PyObject* capsule) {
  delete static_cast<SharedTensor*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The tensor behind an array made by tensor_to_numpy, or null for any other base.
SharedTensor tensor_of_capsule(PyObject* base) {
  if (!base || !PyCapsule_CheckExact(base) ||
      PyCapsule_GetDestructor(base) != &release_tensor_capsule)
    return nullptr;
  return *static_cast<SharedTensor*>(PyCapsule_GetPointer(base, nullptr));
}

struct TypeEntry {
  DataType type;
  py::dtype (*dtype)();
};

const TypeEntry kTypes[] = {
    {kelvra::UINT8, [] { return py::dtype::of<uint8_t>(); }},
    {kelvra::UINT16, [] { return py::dtype::of<uint16_t>(); }},
    {kelvra::UINT32, [] { return py::dtype::of<uint32_t>(); }},
    {kelvra::INT8, [] { return py::dtype::of<int8_t>(); }},
    {kelvra::INT16, [] { return py::dtype::of<int16_t>(); }},
    {kelvra::INT32, [] { return py::dtype::of<int32_t>(); }},
    {kelvra::FLOAT32, [] { return py::dtype::of<float>(); }},
    {kelvra::FLOAT64, [] { return py::dtype::of<double>(); }},
};

// Only native-order builtin descriptors match: '>u2', bool or int64 do not.
bool type_of_dtype(const py::dtype& dtype, DataType& type) {
  auto& api = py::detail::npy_api::get();
  for (const TypeEntry& entry : kTypes) {
    if (api.PyArray_EquivTypes_(entry.dtype().ptr(), dtype.ptr())) {
      type = entry.type;
      return true;
    }
  }
  return false;
}

// numpy 2 allows 64 dimensions, numpy 1 allowed 32.
size_t numpy_max_dims() {
  static const size_t max_dims = [] {
    std::string version = py::str(py::module_::import("numpy").attr("__version__"));
    return std::atoi(version.c_str()) >= 2 ? size_t(64) : size_t(32);
  }();
  return max_dims;
}

// A writeable row-major view on the tensor's memory, kept alive by a capsule.
py::object tensor_to_numpy(const SharedTensor& tensor) {
  py::gil_scoped_acquire gil;
  py::object dtype;
  for (const TypeEntry& entry : kTypes)
    if (entry.type == tensor->get_type()) dtype = entry.dtype();
  if (!dtype) return py::none();
  if (tensor->ndims() == 0) throw std::runtime_error("Tensor has no dimensions");
  auto* holder = new SharedTensor(tensor);
  PyObject* raw = PyCapsule_New(holder, nullptr, &release_tensor_capsule);
  if (!raw) {
    delete holder;
    throw py::error_already_set();
  }
  py::object capsule = py::reinterpret_steal<py::object>(raw);
  std::vector<py::ssize_t> shape;
  for (size_t dim : tensor->dims()) shape.push_back(static_cast<py::ssize_t>(dim));
  // numpy allocates a block of its own when handed no data, so an empty
  // tensor (whose malloc(0) may be null) gets a placeholder address instead.
  static unsigned char no_elements;
  unsigned char* data = tensor->get_data() ? tensor->get_data() : &no_elements;
  return py::array(py::reinterpret_borrow<py::dtype>(dtype), shape, data, capsule);
}

uint64_t read_u64(MessageReader& reader) {
  uint64_t value = 0;
  reader.copy_data(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

void write_u64(std::string& out, uint64_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads a header and its data, refusing before any allocation a header whose
// size overflows, that numpy cannot hold, or that the message cannot contain.
SharedTensor read_tensor(MessageReader& reader) {
  size_t ndims = static_cast<uint8_t>(read_u64(reader));
  std::vector<size_t> shape;
  shape.reserve(ndims);
  for (size_t i = 0; i < ndims; ++i) shape.push_back(read_u64(reader));
  unsigned char code = 0;
  reader.copy_data(&code, 1);
  DataType type = static_cast<DataType>(code);
  uint64_t size = Tensor::get_type_bytes(type);

  if (ndims == 0) throw std::runtime_error("Tensor has no dimensions");
  if (ndims > numpy_max_dims())
    throw std::runtime_error("Tensor has " + std::to_string(ndims) +
                             " dimensions; numpy allows at most " +
                             std::to_string(numpy_max_dims()));
  // numpy bounds every dimension, and the product of the non-zero ones, by
  // its signed index type, even when another dimension is 0.
  uint64_t span = size;
  bool empty = false;
  for (size_t dim : shape) {
    if (dim == 0) {
      empty = true;
      continue;
    }
    if (__builtin_mul_overflow(span, dim, &span) || span > uint64_t(PTRDIFF_MAX))
      throw std::runtime_error("Tensor shape is too large for a 64-bit size");
  }
  size = empty ? 0 : span;
  if (size > reader.get_remaining()) throw kelvra::EndOfBufferException();

  auto tensor = std::make_shared<Tensor>(shape, type);
  advise_huge_pages(tensor->get_data(), size);
  if (size > 0) reader.copy_data(tensor->get_data(), size);
  return tensor;
}

// Lets the data block of a numpy array stand in for a tensor while it is
// written; the array stays referenced until the tensor is dropped.
SharedTensor wrap_numpy(const py::array& array, DataType type) {
  std::vector<size_t> shape(array.shape(), array.shape() + array.ndim());
  PyObject* owner = array.ptr();
  Py_INCREF(owner);
  try {
    return std::make_shared<Tensor>(
        shape, type, static_cast<unsigned char*>(const_cast<void*>(array.data())), [owner] {
          py::gil_scoped_acquire gil;
          Py_DECREF(owner);
        });
  } catch (...) {
    Py_DECREF(owner);
    throw;
  }
}

// The readTensor result itself, unless it has been reshaped or retyped in
// place since (same memory, different meaning).
bool describes(const SharedTensor& tensor, const py::array& array, DataType type) {
  if (tensor->get_type() != type || array.data() != tensor->get_data() ||
      static_cast<size_t>(array.ndim()) != tensor->ndims())
    return false;
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    if (static_cast<size_t>(array.shape(i)) != tensor->shape(i)) return false;
  return true;
}

}  // namespace

namespace pybind11 {
namespace detail {

// numpy.ndarray <-> std::shared_ptr<Tensor>, without copying element data.
template <>
struct type_caster<SharedTensor> {
  PYBIND11_TYPE_CASTER(SharedTensor, const_name("SharedTensor"));

  bool load(handle src, bool) {
    auto& api = npy_api::get();
    PyObject* converted =
        api.PyArray_FromAny_(src.ptr(), nullptr, 0, 0, npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
    if (!converted) {
      PyErr_Clear();
      return false;
    }
    auto array = reinterpret_steal<pybind11::array>(converted);
    DataType type;
    if (!type_of_dtype(array.dtype(), type)) return false;
    // An empty shape means no elements to the library, so a scalar would be lost.
    if (array.ndim() == 0)
      throw type_error("writeTensor needs an array with at least one dimension; got a "
                       "0-dimensional array (wrap it with numpy.atleast_1d)");
    if (!(array.flags() & npy_api::NPY_ARRAY_C_CONTIGUOUS_)) return false;
    SharedTensor tensor = tensor_of_capsule(array_proxy(array.ptr())->base);
    value = tensor && describes(tensor, array, type) ? tensor : wrap_numpy(array, type);
    return true;
  }

  static handle cast(const SharedTensor& tensor, return_value_policy, handle) {
    return tensor_to_numpy(tensor).release();
  }
};

}  // namespace detail
}  // namespace pybind11

void bind_tensors(py::module_& m) {
  m.def(
      "readArray",
      [](MessageReader& reader) {
        uint64_t length = read_u64(reader);
        // Longer arrays cannot be written; a larger value is a corrupt header
        // whose upper bits would otherwise be dropped silently.
        if (length > kMaxArrayLength)
          throw std::runtime_error("Array length " + std::to_string(length) +
                                   " exceeds the supported maximum of 2147483647 bytes");
        if (length > reader.get_remaining()) throw kelvra::EndOfBufferException();
        auto array = std::make_shared<Tensor>(std::vector<size_t>{length}, kelvra::UINT8);
        advise_huge_pages(array->get_data(), length);
        if (length > 0) reader.copy_data(array->get_data(), length);
        return array;
      },
      "Read an array from message", py::arg("reader"), py::pos_only());

  m.def(
      "writeArray",
      [](MessageWriter& writer, const py::buffer& data) {
        Py_buffer view;
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
        std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
        uint64_t length = static_cast<uint64_t>(view.len);
        if (length > kMaxArrayLength)
          throw py::value_error("Array of " + std::to_string(length) +
                                " bytes is too large: at most 2147483647 bytes can be read back");
        const unsigned char* bytes = static_cast<const unsigned char*>(view.buf);
        // Strided views (a[::2]) are gathered in C order, like bytes(view).
        std::unique_ptr<unsigned char, void (*)(void*)> staging(nullptr, std::free);
        if (length > 0 && !PyBuffer_IsContiguous(&view, 'C')) {
          staging.reset(static_cast<unsigned char*>(std::malloc(length)));
          if (!staging) throw std::bad_alloc();
          if (PyBuffer_ToContiguous(staging.get(), &view, view.len, 'C') != 0)
            throw py::error_already_set();
          bytes = staging.get();
        }
        std::string header;
        write_u64(header, length);
        writer.write_buffer(reinterpret_cast<const unsigned char*>(header.data()), header.size());
        writer.write_buffer(bytes, length);
      },
      "Write an array to message", py::arg("writer"), py::arg("data"), py::pos_only());

  m.def(
      "readTensor", [](MessageReader& reader) { return read_tensor(reader); },
      "Read a tensor from message", py::arg("reader"), py::pos_only());

  m.def(
      "writeTensor",
      [](MessageWriter& writer, SharedTensor tensor) {
        // One raw write for the header keeps a writer sized for header plus
        // data from reallocating in between.
        std::string header;
        header.reserve(8 + 8 * tensor->ndims() + 1);
        write_u64(header, tensor->ndims());
        for (size_t dim : tensor->dims()) write_u64(header, dim);
        header.push_back(static_cast<char>(tensor->get_type()));
        writer.write_buffer(reinterpret_cast<const unsigned char*>(header.data()), header.size());
        writer.write_buffer(tensor->get_data(), tensor->get_size());
      },
      "Write a tensor to message", py::arg("writer"), py::arg("array"), py::pos_only());
}
