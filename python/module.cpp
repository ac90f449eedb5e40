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
}
