// pykelvra.router: the routing daemon run inside the calling Python thread.
#include <Python.h>

#include "bindings.h"
#include "kelvra/router.h"

namespace {

void run(const std::string& address, bool verbose) {
  PyThreadState* state = nullptr;
  kelvra::DaemonHooks hooks;
  // Other Python threads run while the loop sleeps; the daemon itself never
  // touches a Python object.
  hooks.release = [&state] { state = PyEval_SaveThread(); };
  hooks.reacquire = [&state] { PyEval_RestoreThread(state); };
  // A signal handler that raises (KeyboardInterrupt on SIGINT) ends the daemon.
  hooks.check = [] {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  kelvra::run_router(address, verbose, hooks);
}

}  // namespace

void bind_router(py::module_& m) { m.def("router", &run, "Run a routing daemon (blocking)"); }
