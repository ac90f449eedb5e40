// Message classes, the typed reader and writer, and timestamps.
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <memory>
#include <new>
#include <string>

#include "bindings.h"
#include "kelvra/buffer.h"
#include "kelvra/client.h"
#include "kelvra/codec.h"

using kelvra::BufferedMessage;
using kelvra::MemoryBuffer;
using kelvra::Message;
using kelvra::MessageReader;
using kelvra::MessageWriter;

namespace {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A datetime whose nanosecond count since the epoch fits 64 bits. The stock
// conversion multiplies seconds by 10^9 without a check, so a year such as 1
// or 9999 would silently wrap into some unrelated instant.
struct NanosecondTime {
  TimePoint value;
};

// Owns the view of a bytes-like object for the duration of one call.
class BufferView {
 public:
  explicit BufferView(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_FULL_RO) != 0) throw py::error_already_set();
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const Py_buffer& operator*() const { return view_; }

 private:
  Py_buffer view_;
};

// An integer argument of type T. An int outside T's range is a TypeError
// that names the range, instead of the generic "incompatible function
// arguments" listing the signature.
template <typename T>
struct InRange {
  T value;
};

// A message owning a copy of any bytes-like object, in C order.
std::shared_ptr<BufferedMessage> message_from_bytes(const py::buffer& data) {
  BufferView view(data);
  size_t length = static_cast<size_t>((*view).len);
  unsigned char* block = nullptr;
  if (length > 0) {
    block = static_cast<unsigned char*>(std::malloc(length));
    if (!block) throw std::bad_alloc();
    advise_huge_pages(block, length);
    if (PyBuffer_ToContiguous(block, &*view, (*view).len, 'C') != 0) {
      std::free(block);
      throw py::error_already_set();
    }
  }
  try {
    return std::make_shared<BufferedMessage>(block, length, true);
  } catch (...) {
    std::free(block);
    throw;
  }
}

}  // namespace

// numpy gives its own large arrays the same advice, so without it every copy
// into a fresh block would pay one fault per 4 KiB page where numpy pays one
// per 2 MiB. Advisory only: a kernel without huge pages just ignores it.
void advise_huge_pages(void* block, size_t length) {
#ifdef MADV_HUGEPAGE
  if (!block || length < (size_t(4) << 20)) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(block) + length;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)length;
#endif
}

namespace pybind11 {
namespace detail {

template <>
struct type_caster<NanosecondTime> {
  PYBIND11_TYPE_CASTER(NanosecondTime, const_name("datetime.datetime"));

  bool load(handle src, bool convert) {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!src) return false;
    // Local time shifts the instant by at most a day, so whole years inside
    // 1678..2261 always fit; datetime.time is pinned to 1970 and always fits.
    if (PyDate_Check(src.ptr())) {
      int year = PyDateTime_GET_YEAR(src.ptr());
      if (year < 1678 || year > 2261) {
        PyErr_Format(PyExc_OverflowError,
                     "Timestamp out of range: year %d is outside 1678..2261", year);
        throw error_already_set();
      }
    }
    make_caster<TimePoint> inner;
    if (!inner.load(src, convert)) return false;
    value.value = cast_op<TimePoint>(inner);
    return true;
  }
};

template <typename T>
struct type_caster<InRange<T>> {
  PYBIND11_TYPE_CASTER(InRange<T>, make_caster<T>::name);

  bool load(handle src, bool convert) {
    make_caster<T> inner;
    if (inner.load(src, convert)) {
      value.value = cast_op<T>(inner);
      return true;
    }
    if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    object number = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!number) {
      PyErr_Clear();
      return false;
    }
    PyErr_Format(PyExc_TypeError, "%S is out of range for a %d-bit %s integer (%lld to %lld)", number.ptr(),
                 static_cast<int>(sizeof(T) * 8), std::is_signed<T>::value ? "signed" : "unsigned",
                 static_cast<long long>(std::numeric_limits<T>::min()),
                 static_cast<long long>(std::numeric_limits<T>::max()));
    throw error_already_set();
  }
};

}  // namespace detail
}  // namespace pybind11

void bind_messages(py::module_& m) {
  py::class_<MemoryBuffer, std::shared_ptr<MemoryBuffer>>(m, "MemoryBuffer")
      .def("size", &MemoryBuffer::get_length, "Get message length");

  py::class_<Message, std::shared_ptr<Message>>(m, "Message", py::buffer_protocol());

  // Only a copying constructor: the library's (pointer, length, owned) form
  // would otherwise be handed memory that Python owns and may free first.
  py::class_<BufferedMessage, Message, MemoryBuffer, std::shared_ptr<BufferedMessage>>(
      m, "BufferedMessage")
      .def(py::init(&message_from_bytes), py::arg("data"), py::pos_only());

  py::class_<MessageReader, std::unique_ptr<MessageReader>>(m, "MessageReader")
      .def(py::init([](std::shared_ptr<Message> message) {
        // pybind11 lets None through as a null pointer; the reader would
        // dereference it on its first read.
        if (!message) throw py::type_error("MessageReader needs a Message, not None");
        return std::make_unique<MessageReader>(std::move(message));
      }),
           py::arg("message"), py::pos_only())
      .def("readShort", &MessageReader::read_short, "Read a short")
      .def("readInt", &MessageReader::read_integer, "Read an integer")
      .def("readBool", &MessageReader::read_bool, "Read a boolean")
      .def("readLong", &MessageReader::read_long, "Read a long")
      .def(
          "readChar",
          [](MessageReader& reader) {
            // The byte is a code point, not UTF-8: 0xE9 reads back as U+00E9.
            unsigned char byte = static_cast<unsigned char>(reader.read_char());
            return py::reinterpret_steal<py::str>(PyUnicode_FromOrdinal(byte));
          },
          "Read a char")
      .def("readFloat", &MessageReader::read_float, "Read a float")
      .def("readDouble", &MessageReader::read_double, "Read a double")
      .def("readString", &MessageReader::read_string, "Read a string");

  py::class_<MessageWriter, std::unique_ptr<MessageWriter>>(m, "MessageWriter")
      .def(py::init([](size_t size) {
             auto writer = std::make_unique<MessageWriter>(size);
             advise_huge_pages(writer->get_data(), size);
             return writer;
           }),
           py::arg("size") = 0)
      .def(
          "writeShort", [](MessageWriter& writer, InRange<short> value) { return writer.write_short(value.value); },
          "Write a short", py::arg("value"), py::pos_only())
      .def(
          "writeInt", [](MessageWriter& writer, InRange<int> value) { return writer.write_integer(value.value); },
          "Write an integer", py::arg("value"), py::pos_only())
      .def("writeBool", &MessageWriter::write_bool, "Write a boolean", py::arg("value"), py::pos_only())
      .def(
          "writeLong", [](MessageWriter& writer, InRange<long> value) { return writer.write_long(value.value); },
          "Write a long", py::arg("value"), py::pos_only())
      .def("writeChar", &MessageWriter::write_char, "Write a char", py::arg("value"), py::pos_only())
      .def("writeFloat", &MessageWriter::write_float, "Write a float", py::arg("value"), py::pos_only())
      .def("writeDouble", &MessageWriter::write_double, "Write a double", py::arg("value"), py::pos_only())
      .def("writeString", &MessageWriter::write_string, "Write a string", py::arg("value"), py::pos_only())
      .def("cloneData", &MessageWriter::clone_data, "Clone current data to message");
}

void bind_timestamps(py::module_& m) {
  m.def(
      "readTimestamp",
      [](MessageReader& reader) {
        // Only corrupt input carries a count whose nanoseconds overflow 64
        // bits: it is refused, not wrapped into some unrelated instant. The
        // second of headroom at the bottom is what the datetime conversion
        // borrows for a negative sub-second part.
        long micros = reader.read_long();
        if (micros > INT64_MAX / 1000 || micros < INT64_MIN / 1000 + 1000000) {
          PyErr_Format(PyExc_OverflowError, "Timestamp out of range: %ld microseconds", micros);
          throw py::error_already_set();
        }
        return TimePoint(std::chrono::microseconds(micros));
      },
      "Read a timestamp from message", py::arg("reader"), py::pos_only());
  m.def(
      "writeTimestamp",
      [](MessageWriter& writer, const NanosecondTime& time) { write_timestamp(writer, time.value); },
      "Write a timestamp to message", py::arg("writer"), py::arg("time"), py::pos_only());
}

// ---------------------------------------------------------------- additions
// Byte access beside the typed reader: a message is a read-only bytes-like
// object (memoryview(m), bytes(m), numpy.frombuffer(m)) and has a length.

namespace {

// The block that holds all of buffer's bytes, or null when they are spread
// over several blocks (a message reassembled from chunks, a framed packet).
// Views and one-member concatenations are followed down to their block.
const unsigned char* contiguous_bytes(const kelvra::Buffer* buffer) {
  size_t length = buffer->get_length();
  size_t offset = 0;
  for (;;) {
    // The usual received message, a view of a read block, is told by exact
    // type first: a failing dynamic_cast walks the hierarchy comparing names.
    const std::type_info& type = typeid(*buffer);
    if (type == typeid(kelvra::OffsetBufferMessage)) {
      // To the exact dynamic type: the cast's quick path.
      auto* view = dynamic_cast<const kelvra::OffsetBufferMessage*>(buffer);
      offset += view->get_offset();
      buffer = view->get_inner().get();
      if (!buffer) return nullptr;
      continue;
    }
    if (type == typeid(kelvra::BufferedMessage) || type == typeid(MemoryBuffer)) {
      auto* block = type == typeid(MemoryBuffer) ? dynamic_cast<const MemoryBuffer*>(buffer)
                                                 : dynamic_cast<const kelvra::BufferedMessage*>(buffer);
      if (offset > block->get_length() || block->get_length() - offset < length) return nullptr;
      return block->get_buffer() ? block->get_buffer() + offset : nullptr;
    }
    if (auto* block = dynamic_cast<const MemoryBuffer*>(buffer)) {
      if (offset > block->get_length() || block->get_length() - offset < length) return nullptr;
      return block->get_buffer() ? block->get_buffer() + offset : nullptr;
    }
    if (auto* view = dynamic_cast<const kelvra::OffsetBufferMessage*>(buffer)) {
      offset += view->get_offset();
      buffer = view->get_inner().get();
    } else if (auto* window = dynamic_cast<const kelvra::BufferWindow*>(buffer)) {
      offset += window->get_offset();
      buffer = window->get_inner().get();
    } else if (auto* parts = dynamic_cast<const kelvra::MultiBufferMessage*>(buffer)) {
      if (parts->get_buffers().size() != 1) return nullptr;
      buffer = parts->get_buffers().front().get();
    } else {
      return nullptr;
    }
    if (!buffer) return nullptr;
  }
}

py::buffer_info message_buffer(Message& message) {
  static const unsigned char empty = 0;
  size_t length = message.get_length();
  if (length == 0) return py::buffer_info(const_cast<unsigned char*>(&empty), 1, "B", 1, {0}, {1}, true);
  if (const unsigned char* bytes = contiguous_bytes(&message))
    return py::buffer_info(const_cast<unsigned char*>(bytes), 1, "B", 1, {static_cast<py::ssize_t>(length)},
                           {1}, true);
  // Spread over several blocks: gathered once into a bytes object that the
  // view keeps alive (buffer_info releases it with the view).
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(length));
  if (!raw) throw py::error_already_set();
  auto gathered = py::reinterpret_steal<py::bytes>(raw);  // the view below holds its own reference
  message.copy_data(0, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(raw)), length);
  auto* view = new Py_buffer;
  if (PyObject_GetBuffer(raw, view, PyBUF_FULL_RO) != 0) {
    delete view;
    throw py::error_already_set();
  }
  return py::buffer_info(view, true);
}

// The buffer slot itself. Every subscriber that reads bytes
// (struct.unpack_from(message), memoryview, numpy.frombuffer) goes through it
// once per message; pybind11's general slot builds a heap-allocated
// description with shape and stride vectors per access. Same views: one
// read-only byte dimension owned by the message, in place for one block,
// else gathered once into a bytes object that the view keeps in internal.
extern "C" int message_getbuffer(PyObject* object, Py_buffer* view, int flags) {
  view->obj = nullptr;
  py::detail::make_caster<Message> caster;
  if (!caster.load(object, false)) {
    PyErr_SetString(PyExc_BufferError, "Message buffer requested from an object that is not a Message");
    return -1;
  }
  static unsigned char empty = 0;
  Message& message = py::detail::cast_op<Message&>(caster);
  const size_t length = message.get_length();
  const unsigned char* bytes = length == 0 ? &empty : contiguous_bytes(&message);
  PyObject* gathered = nullptr;
  if (bytes == nullptr) {
    gathered = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
    if (gathered == nullptr) return -1;
    message.copy_data(0, reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(gathered)), length);
    bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(gathered));
  }
  if (PyBuffer_FillInfo(view, object, const_cast<unsigned char*>(bytes), static_cast<Py_ssize_t>(length), 1,
                        flags) != 0) {
    Py_XDECREF(gathered);
    return -1;
  }
  view->internal = gathered;
  return 0;
}

extern "C" void message_releasebuffer(PyObject*, Py_buffer* view) {
  Py_XDECREF(static_cast<PyObject*>(view->internal));
  view->internal = nullptr;
}

}  // namespace

void bind_message_extras(py::module_& m) {
  py::class_<Message, std::shared_ptr<Message>> message(m.attr("Message"));
  message.def_buffer(&message_buffer);
  // Replaces the general slot that def_buffer installed (kept registered for
  // pybind11's own bookkeeping); subclasses inherit the type's buffer procs.
  PyBufferProcs* procs = reinterpret_cast<PyTypeObject*>(message.ptr())->tp_as_buffer;
  procs->bf_getbuffer = message_getbuffer;
  procs->bf_releasebuffer = message_releasebuffer;
  message
      .def("__len__", [](const Message& self) { return self.get_length(); }, "Number of bytes in the message")
      // Truth stays what it always was: an empty message is still a message.
      .def("__bool__", [](const Message&) { return true; });

  py::class_<MessageReader, std::unique_ptr<MessageReader>> reader(m.attr("MessageReader"));
  reader.def_property_readonly("position", &MessageReader::get_position, "Bytes read so far")
      .def_property_readonly("remaining", &MessageReader::get_remaining, "Bytes left to read");
}
