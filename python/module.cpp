// The pykelvra extension module: multi-phase initialisation, no sub-interpreters.
#include "bindings.h"
#include "kelvra/buffer.h"

PYBIND11_MODULE(pykelvra, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Kelvra IPC library Python bindings";
  // Publishers and subscribers allocate and free a 128 KiB block per chunk and
  // often a large block per message; kept in the heap they cost no page faults.
  kelvra::tune_allocator_for_large_blocks();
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
