// Client: the connection to the routing daemon, an IOBase for the loop.
#include "bindings.h"

#include <pybind11/stl.h>

#include "kelvra/client.h"
#include "kelvra/loop.h"

using kelvra::Client;
using kelvra::IOBase;

void bind_client(py::module_& m) {
  py::class_<Client, IOBase, std::shared_ptr<Client>>(m, "Client")
      .def(py::init<const std::string&, const std::string&>(), py::arg("name") = "",
           py::arg("address") = "")
      .def("disconnect", &Client::disconnect, "Disconnect the client")
      .def("handle_input", &Client::handle_input, "Handle input messages")
      .def("handle_output", &Client::handle_output, "Handle output messages")
      .def("fd", &Client::get_file_descriptor, "Get access to low-level file descriptor")
      .def("isConnected", &Client::is_connected, "Check if the client is connected")
      .def_property_readonly("dropped", &Client::get_dropped,
                             "Packets the full send queue (5000 packets) has dropped");
}
