// The pykelvra extension module: multi-phase initialisation, no sub-interpreters.
#include "bindings.h"

#include <pybind11/detail/function_record_pyobject.h>

#include <cstdint>
#include <cstring>

PYBIND11_MODULE(pykelvra, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Kelvra IPC library Python bindings";
  bind_iobase(m);
  bind_ioloop(m);
  bind_client(m);
  bind_subscriber(m);
  bind_watcher(m);
  bind_observer(m);
  bind_publisher(m);
  bind_messages(m);
  bind_timestamps(m);
  bind_tensors(m);
  bind_router(m);
  bind_message_extras(m);
  bind_client_extras(m);
  bind_pubsub_extras(m);
  bind_version(m);
  refuse_none_as_self(m);
}

// The project version from CMake, the one version the build knows.
void bind_version(py::module_& m) { m.attr("__version__") = KELVRA_VERSION; }

// pybind11 marks `self` as refusing None only on methods that name an
// argument; every other method took `Class.method(None)` as a null object and
// crashed. Giving each such method the same record makes it a TypeError.
void refuse_none_as_self(py::module_& m) {
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    if (!PyType_Check(item.second.ptr())) continue;
    for (auto member : item.second.attr("__dict__").cast<py::dict>()) {
      py::handle function = member.second;
      if (PyInstanceMethod_Check(function.ptr())) function = PyInstanceMethod_GET_FUNCTION(function.ptr());
      if (!PyCFunction_Check(function.ptr())) continue;
      PyObject* self = PyCFunction_GET_SELF(function.ptr());
      if (self == nullptr) continue;
      auto* record = py::detail::function_record_ptr_from_PyObject(self);
      for (; record != nullptr; record = record->next) {
        if (!record->is_method || !record->args.empty() || record->has_args || record->has_kwargs) continue;
        // pybind11 frees the names of its records.
        record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
        // The other positional arguments keep accepting what they did.
        for (std::uint16_t i = 1; i < record->nargs; ++i) {
          record->args.emplace_back(nullptr, nullptr, py::handle(), /*convert=*/true, /*none=*/true);
        }
      }
    }
  }
}
