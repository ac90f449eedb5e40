// One binding function per registered class group; module.cpp calls them in
// the module's registration order (a base before any class that names it).
#pragma once

#include <pybind11/pybind11.h>

#include <typeinfo>

#include "kelvra/buffer.h"
#include "kelvra/codec.h"

namespace py = pybind11;

// Of the message classes only Message and BufferedMessage are registered:
// every other one (the views and concatenations that received messages are)
// converts as a Message. Said here, it spares each received message the
// registry lookups of an unregistered type, found by name.
namespace pybind11 {
template <>
struct polymorphic_type_hook<kelvra::Message> {
  static const void* get(const kelvra::Message* src, const std::type_info*& type) {
    if (src != nullptr && typeid(*src) == typeid(kelvra::BufferedMessage)) {
      type = &typeid(kelvra::BufferedMessage);
      return dynamic_cast<const void*>(src);
    }
    type = nullptr;
    return src;
  }
};

// Publisher.send tries its MessageWriter overload first. pybind11's general
// loader, failing for a bytes argument, looks for foreign and module-local
// loaders by attribute name (a string made and hashed per call), which cost
// more than the whole send of a small message. Only our own MessageWriter
// (or a subclass) can load, so anything else but None fails at once; None
// keeps the general loader's handling.
namespace detail {
template <>
class type_caster<kelvra::MessageWriter> : public type_caster_base<kelvra::MessageWriter> {
 public:
  bool load(handle src, bool convert) {
    static PyTypeObject* const own = get_type_info(typeid(kelvra::MessageWriter))->type;
    if (!src.is_none() && !PyObject_TypeCheck(src.ptr(), own)) return false;
    return type_caster_base<kelvra::MessageWriter>::load(src, convert);
  }
};
}  // namespace detail
}  // namespace pybind11

void bind_iobase(py::module_& m);      // loop.cpp: IOBase
void bind_ioloop(py::module_& m);      // loop.cpp: IOLoop
void bind_client(py::module_& m);      // client.cpp: Client
void bind_subscriber(py::module_& m);  // pubsub.cpp: Subscriber
void bind_watcher(py::module_& m);     // pubsub.cpp: Watcher
void bind_observer(py::module_& m);    // loop.cpp: IOBaseObserver
void bind_publisher(py::module_& m);   // pubsub.cpp: Publisher
void bind_messages(py::module_& m);    // messages.cpp: MemoryBuffer, Message, BufferedMessage, MessageReader, MessageWriter
void bind_timestamps(py::module_& m);  // messages.cpp: readTimestamp, writeTimestamp
void bind_tensors(py::module_& m);     // tensors.cpp: readArray, writeArray, readTensor, writeTensor
void bind_router(py::module_& m);      // daemon.cpp: router

// Additions beside the fixed surface, registered after it so that the fixed
// classes, methods and functions keep their order.
void bind_message_extras(py::module_& m);  // messages.cpp: buffer protocol, len(), reader position
void bind_client_extras(py::module_& m);   // client.cpp: context manager, ConnectionError
void bind_pubsub_extras(py::module_& m);   // pubsub.cpp: close(), ready, callables, subscriber counts
void bind_version(py::module_& m);         // module.cpp: __version__
void refuse_none_as_self(py::module_& m);  // module.cpp: Class.method(None) raises TypeError

// messages.cpp: asks for transparent huge pages on a fresh block of 4 MiB or
// more, so that filling it faults a few times instead of once per page.
void advise_huge_pages(void* block, size_t length);
