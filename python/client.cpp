// Client: the connection to the routing daemon, an IOBase for the loop.
#include "bindings.h"

#include <pybind11/eval.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kelvra/client.h"
#include "kelvra/loop.h"

using kelvra::Client;
using kelvra::IOBase;

namespace {

// A Python callable without arguments that the library may call, copy or drop
// from any thread: calling or releasing it takes the interpreter lock.
std::function<void()> locked(std::optional<py::function> callable) {
  if (!callable) return nullptr;
  auto held = std::shared_ptr<py::function>(new py::function(std::move(*callable)), [](py::function* f) {
    if (!Py_IsInitialized()) return;  // interpreter gone: leak rather than crash
    py::gil_scoped_acquire gil;
    delete f;
  });
  return [held] {
    py::gil_scoped_acquire gil;
    (*held)();
  };
}

// Every client Python made, so that packets held for a burst are written
// when the interpreter exits normally even if a client is never destroyed
// (a daemon thread or a reference cycle still holds it then).
std::mutex live_mutex;
std::vector<std::weak_ptr<Client>> live_clients;

void remember(const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(live_mutex);
  live_clients.erase(std::remove_if(live_clients.begin(), live_clients.end(),
                                    [](const std::weak_ptr<Client>& c) { return c.expired(); }),
                     live_clients.end());
  live_clients.push_back(client);
}

void flush_live_clients() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> lock(live_mutex);
    for (auto& weak : live_clients) {
      if (auto client = weak.lock()) clients.push_back(std::move(client));
    }
  }
  // Flushing takes each client's lock, which another thread may hold while
  // it waits for the interpreter lock.
  py::gil_scoped_release release;
  for (auto& client : clients) client->flush();
}

}  // namespace

void bind_client(py::module_& m) {
  py::class_<Client, IOBase, std::shared_ptr<Client>>(m, "Client")
      .def(py::init([](const std::string& name, const std::string& address, bool reconnect,
                       std::optional<py::function> on_disconnect, std::optional<py::function> on_reconnect,
                       bool coalesce) {
             auto client = std::make_shared<Client>(name, address, reconnect);
             client->set_on_disconnect(locked(std::move(on_disconnect)));
             client->set_on_reconnect(locked(std::move(on_reconnect)));
             // Only switching it on: off is the default and needs no flush.
             if (coalesce) client->set_coalescing(true);
             remember(client);
             return client;
           }),
           py::arg("name") = "", py::arg("address") = "", py::kw_only(), py::arg("reconnect") = false,
           py::arg("on_disconnect") = py::none(), py::arg("on_reconnect") = py::none(),
           py::arg("coalesce") = false)
      // These take the client's lock, which the loop thread may hold while it
      // waits for the interpreter lock: they run without ours.
      .def("disconnect", &Client::disconnect, "Disconnect the client", py::call_guard<py::gil_scoped_release>())
      .def("handle_input", &Client::handle_input, "Handle input messages", py::call_guard<py::gil_scoped_release>())
      .def("handle_output", &Client::handle_output, "Handle output messages",
           py::call_guard<py::gil_scoped_release>())
      .def("fd", &Client::get_file_descriptor, "Get access to low-level file descriptor")
      .def("isConnected", &Client::is_connected, "Check if the client is connected")
      .def(
          "on_disconnect",
          [](Client& client, std::optional<py::function> callable) {
            client.set_on_disconnect(locked(std::move(callable)));
          },
          py::arg("callable"),
          "Call callable() once, from inside IOLoop.wait, whenever the connection ends for a reason other "
          "than disconnect(); None removes it")
      .def(
          "on_reconnect",
          [](Client& client, std::optional<py::function> callable) {
            client.set_on_reconnect(locked(std::move(callable)));
          },
          py::arg("callable"),
          "Call callable() from inside IOLoop.wait after each reconnection (Client(reconnect=True)); "
          "None removes it")
      .def_property_readonly("dropped", &Client::get_dropped,
                             "Packets the full send queue (5000 packets) has dropped");
}

// ---------------------------------------------------------------- additions

namespace {

// Derives from RuntimeError too, so `except RuntimeError` keeps catching
// connection failures; the text stays the library's own.
const char* const CONNECT_ERROR_SOURCE = R"(
class ConnectError(RuntimeError, ConnectionError):
    """The daemon could not be reached.

    str(error) is the library's text ("Unable to connect to socket PATH",
    "Unable to connect to host HOST", "Unable to create socket", or
    "Refusing the daemon at PATH ..." with errno EACCES for a daemon run by
    an untrusted user); address is the address tried, errno and strerror
    the system error (None when no system call failed).
    """

    def __init__(self, message, address="", errno=0):
        super().__init__(message)
        self.address = address
        self.errno = errno or None
        self.strerror = _os.strerror(errno) if errno else None

    def __str__(self):
        return self.args[0] if self.args else ""

    def __reduce__(self):
        return (type(self), (self.args[0] if self.args else "", self.address, self.errno or 0))
)";

}  // namespace

void bind_client_extras(py::module_& m) {
  // Not a module attribute: nothing for users to call.
  py::module_::import("atexit").attr("register")(py::cpp_function(&flush_live_clients));
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["_os"] = py::module_::import("os");
  scope["__name__"] = m.attr("__name__");
  py::exec(CONNECT_ERROR_SOURCE, scope);
  py::object connect_error = scope["ConnectError"];
  m.attr("ConnectError") = connect_error;

  static py::handle error_type = connect_error.release();  // lives as long as the interpreter
  py::register_exception_translator([](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const kelvra::ConnectionFailure& connection) {
      py::object error = error_type(connection.what(), connection.get_address(), connection.get_error());
      PyErr_SetObject(error_type.ptr(), error.ptr());
    }
  });

  py::class_<Client, IOBase, std::shared_ptr<Client>> client(m.attr("Client"));
  client
      .def("__enter__", [](const std::shared_ptr<Client>& self) { return self; })
      .def(
          "__exit__",
          [](Client& self, const py::object&, const py::object&, const py::object&) {
            self.disconnect();
            return false;
          },
          "Disconnect the client; exceptions pass on", py::arg("exc_type"), py::arg("exc_value"),
          py::arg("traceback"))
      .def("flush", &Client::flush,
           "Write what the socket takes now. With Client(..., coalesce=True), sends that follow each other "
           "within 50 us are held and written together by a later send or inside IOLoop.wait: call this "
           "when neither comes soon. True when nothing is left to write",
           py::call_guard<py::gil_scoped_release>());
}
