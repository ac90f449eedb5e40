#include "bindings.h"

void bind_tensors(py::module_&) {}
