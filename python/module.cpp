// The pykelvra extension module: multi-phase initialisation, no sub-interpreters.
#include "bindings.h"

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
}

// The project version from CMake, the one version the build knows.
void bind_version(py::module_& m) { m.attr("__version__") = KELVRA_VERSION; }
