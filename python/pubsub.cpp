#include "bindings.h"

void bind_subscriber(py::module_&) {}
void bind_watcher(py::module_&) {}
void bind_publisher(py::module_&) {}
