#include "bindings.h"

void bind_client(py::module_&) {}
