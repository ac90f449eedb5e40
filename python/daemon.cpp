#include "bindings.h"

void bind_router(py::module_&) {}
