// IOBase, IOBaseObserver and IOLoop: handlers and observers written in Python,
// and a wait that keeps Python signal handlers working.
#include <memory>

#include "bindings.h"
#include "kelvra/loop.h"

using kelvra::IOBase;
using kelvra::IOBaseObserver;
using kelvra::IOLoop;

namespace {

// Each operation looks up the Python method of the same name on the instance
// (taking the interpreter lock for the call). Holds no reference to the Python
// object: once Python drops it, the lookup fails with the pure-virtual text.
class PyIOBase : public IOBase {
 public:
  int get_file_descriptor() override { PYBIND11_OVERRIDE_PURE_NAME(int, IOBase, "fd", get_file_descriptor); }
  bool handle_input() override { PYBIND11_OVERRIDE_PURE(bool, IOBase, handle_input); }
  bool handle_output() override { PYBIND11_OVERRIDE_PURE(bool, IOBase, handle_output); }
  void disconnect() override { PYBIND11_OVERRIDE_PURE(void, IOBase, disconnect); }
};

class PyIOBaseObserver : public IOBaseObserver {
 public:
  void on_output(std::shared_ptr<IOBase> handler) override {
    PYBIND11_OVERRIDE_PURE(void, IOBaseObserver, on_output, handler);
  }
};

// The library's wait with the interpreter lock given up. The guard lives in
// its own scope so the lock is back before anything Python is touched.
bool wait_unlocked(IOLoop& loop, long timeout) {
  py::gil_scoped_release release;
  return loop.wait(timeout);
}

}  // namespace

void bind_iobase(py::module_& m) {
  py::class_<IOBase, PyIOBase, std::shared_ptr<IOBase>>(m, "IOBase")
      .def(py::init<>())
      .def("handle_input", &IOBase::handle_input, "Handle input messages")
      .def("handle_output", &IOBase::handle_output, "Handle output messages")
      .def("fd", &IOBase::get_file_descriptor, "Get access to low-level file descriptor")
      .def("disconnect", &IOBase::disconnect, "Disconnect the client")
      .def("observe", &IOBase::observe, "Observe client for changes", py::arg("observer"), py::pos_only())
      .def("unobserve", &IOBase::unobserve, "Stop observing client for changes", py::arg("observer"),
           py::pos_only());
}

void bind_ioloop(py::module_& m) {
  py::class_<IOLoop, std::shared_ptr<IOLoop>>(m, "IOLoop")
      .def(py::init<>())
      .def("add_handler", &IOLoop::add_handler, "Register handler", py::arg("handler"), py::pos_only())
      .def("remove_handler", &IOLoop::remove_handler, "Unregister handler", py::arg("handler"), py::pos_only())
      .def(
          "wait",
          [](IOLoop& loop, long timeout) -> bool {
            if (timeout > 0) return wait_unlocked(loop, timeout);
            // No timeout: 100 ms slices, so a signal handler that raises (Ctrl-C)
            // ends the wait within a slice. Without handlers (the last client's
            // daemon went away, say) nothing can happen any more: False at
            // once rather than a spin that only a signal ends.
            for (;;) {
              if (!wait_unlocked(loop, 100)) return false;
              if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            }
          },
          "Wait for more messages", py::arg("timeout"), py::pos_only());
}

void bind_observer(py::module_& m) {
  py::class_<IOBaseObserver, PyIOBaseObserver, std::shared_ptr<IOBaseObserver>>(m, "IOBaseObserver")
      .def(py::init<>())
      .def("on_output", &IOBaseObserver::on_output, py::arg("handler"), py::pos_only());
}
