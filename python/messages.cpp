#include "bindings.h"

void bind_messages(py::module_&) {}
void bind_timestamps(py::module_&) {}
