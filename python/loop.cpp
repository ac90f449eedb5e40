// IOBase, IOBaseObserver and IOLoop: handlers and observers written in Python,
// and a wait that keeps Python signal handlers working.
#include <algorithm>
#include <chrono>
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

// Longest stretch without a look at pending Python signals.
constexpr long SLICE_MS = 100;

// One slice of the library's wait with the interpreter lock given up. The
// guard lives in its own scope so the lock is back before anything Python is
// touched.
bool wait_slice(IOLoop& loop, long timeout) {
  py::gil_scoped_release release;
  return loop.wait(timeout);
}

// The loop's wait in slices of at most 100 ms, running Python's signal
// handlers between them: Ctrl-C ends any wait promptly. The loop stays
// claimed by this thread across the slices. Without handlers nothing can
// happen any more: False at once, whatever the timeout (an endless wait on an
// empty loop used to spin until a signal came).
bool wait_checking_signals(IOLoop& loop, long timeout) {
  IOLoop::Claim claim(loop);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    long slice = SLICE_MS;
    if (timeout > 0) {
      long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start).count());
      if (elapsed >= timeout) return true;
      slice = std::min(SLICE_MS, timeout - elapsed);
    }
    if (!wait_slice(loop, slice)) return false;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

template <typename T>
void require(const std::shared_ptr<T>& object, const char* text) {
  if (!object) throw py::type_error(text);
}

}  // namespace

void bind_iobase(py::module_& m) {
  py::class_<IOBase, PyIOBase, std::shared_ptr<IOBase>>(m, "IOBase")
      .def(py::init<>())
      .def("handle_input", &IOBase::handle_input, "Handle input messages")
      .def("handle_output", &IOBase::handle_output, "Handle output messages")
      .def("fd", &IOBase::get_file_descriptor, "Get access to low-level file descriptor")
      .def("disconnect", &IOBase::disconnect, "Disconnect the client")
      // The handler's lock may be held by the loop thread while it waits for
      // the interpreter lock: it is taken without ours.
      .def(
          "observe",
          [](IOBase& handler, std::shared_ptr<IOBaseObserver> observer) {
            require(observer, "observe needs an IOBaseObserver, not None");
            py::gil_scoped_release release;
            return handler.observe(std::move(observer));
          },
          "Observe client for changes", py::arg("observer"), py::pos_only())
      .def(
          "unobserve",
          [](IOBase& handler, std::shared_ptr<IOBaseObserver> observer) {
            require(observer, "unobserve needs an IOBaseObserver, not None");
            py::gil_scoped_release release;
            return handler.unobserve(std::move(observer));
          },
          "Stop observing client for changes", py::arg("observer"), py::pos_only());
}

void bind_ioloop(py::module_& m) {
  py::class_<IOLoop, std::shared_ptr<IOLoop>>(m, "IOLoop")
      .def(py::init<>())
      .def(
          "add_handler",
          [](IOLoop& loop, std::shared_ptr<IOBase> handler) {
            require(handler, "add_handler needs an IOBase, not None");
            loop.add_handler(std::move(handler));
          },
          "Register handler", py::arg("handler"), py::pos_only())
      .def(
          "remove_handler",
          [](IOLoop& loop, std::shared_ptr<IOBase> handler) {
            require(handler, "remove_handler needs an IOBase, not None");
            loop.remove_handler(std::move(handler));
          },
          "Unregister handler", py::arg("handler"), py::pos_only())
      .def("wait", &wait_checking_signals, "Wait for more messages", py::arg("timeout"), py::pos_only());
}

void bind_observer(py::module_& m) {
  py::class_<IOBaseObserver, PyIOBaseObserver, std::shared_ptr<IOBaseObserver>>(m, "IOBaseObserver")
      .def(py::init<>())
      .def("on_output", &IOBaseObserver::on_output, py::arg("handler"), py::pos_only());
}
