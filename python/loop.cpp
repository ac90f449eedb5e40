#include "bindings.h"

void bind_iobase(py::module_&) {}
void bind_ioloop(py::module_&) {}
void bind_observer(py::module_&) {}
