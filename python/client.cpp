// Client: the connection to the routing daemon, an IOBase for the loop.
#include "bindings.h"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <functional>
#include <memory>
#include <optional>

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

}  // namespace

void bind_client(py::module_& m) {
  py::class_<Client, IOBase, std::shared_ptr<Client>>(m, "Client")
      .def(py::init([](const std::string& name, const std::string& address, bool reconnect,
                       std::optional<py::function> on_disconnect, std::optional<py::function> on_reconnect) {
             auto client = std::make_shared<Client>(name, address, reconnect);
             client->set_on_disconnect(locked(std::move(on_disconnect)));
             client->set_on_reconnect(locked(std::move(on_reconnect)));
             return client;
           }),
           py::arg("name") = "", py::arg("address") = "", py::kw_only(), py::arg("reconnect") = false,
           py::arg("on_disconnect") = py::none(), py::arg("on_reconnect") = py::none())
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
      .def("disconnect", &Client::disconnect, "Disconnect the client")
      .def("handle_input", &Client::handle_input, "Handle input messages")
      .def("handle_output", &Client::handle_output, "Handle output messages")
      .def("fd", &Client::get_file_descriptor, "Get access to low-level file descriptor")
      .def("isConnected", &Client::is_connected, "Check if the client is connected")
      .def_property_readonly("dropped", &Client::get_dropped,
                             "Packets the full send queue (5000 packets) has dropped");
}
