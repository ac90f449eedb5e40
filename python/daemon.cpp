// pykelvra.router: the routing daemon run inside the calling Python thread.
#include <Python.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "bindings.h"
#include "kelvra/router.h"

namespace {

// Checks and converts every keyword into DaemonOptions, raising ValueError before anything starts,
// then blocks inside run_router until the daemon ends.
void run(const std::string& address, bool verbose, size_t queue_bytes, const std::string& slow_subscriber,
         size_t max_channels, size_t max_connections, size_t max_connections_per_user, double frame_timeout,
         unsigned socket_mode, const std::vector<int>& allow_users, const std::vector<int>& allow_groups,
         double stall_timeout) {
  kelvra::DaemonOptions options;
  options.queue_bytes = queue_bytes;
  // The policy arrives as text; any other spelling is refused here rather than passed on.
  if (slow_subscriber == "drop") {
    options.slow_subscriber = kelvra::SlowSubscriberPolicy::DROP;
  } else if (slow_subscriber == "disconnect") {
    options.slow_subscriber = kelvra::SlowSubscriberPolicy::DISCONNECT;
  } else if (slow_subscriber == "block") {
    options.slow_subscriber = kelvra::SlowSubscriberPolicy::BLOCK;
  } else {
    throw py::value_error("slow_subscriber must be 'drop', 'disconnect' or 'block', not '" + slow_subscriber + "'");
  }
  // The negated test also rejects NaN, and the 1e9 cap keeps seconds times 1000 inside long long.
  for (double seconds : {frame_timeout, stall_timeout})
    if (!(seconds >= 0) || seconds > 1e9) throw py::value_error("frame_timeout and stall_timeout must be 0 or more seconds");
  // Truncates to whole milliseconds: 1.5 s gives 1500 ms, 0.0004 s gives 0.
  options.stall_timeout = std::chrono::milliseconds(static_cast<long long>(stall_timeout * 1000));
  // 0o7777 covers the permission bits plus setuid, setgid and sticky.
  if (socket_mode > 07777) throw py::value_error("socket_mode must be a file mode (0 to 0o7777)");
  options.max_channels = max_channels;
  options.max_connections = max_connections;
  options.max_connections_per_user = max_connections_per_user;
  options.frame_timeout = std::chrono::milliseconds(static_cast<long long>(frame_timeout * 1000));
  options.socket_mode = socket_mode;
  options.allowed_users = allow_users;
  options.allowed_groups = allow_groups;

  // Holds the thread state saved by release until reacquire restores it; the hooks capture it by
  // reference, so they are only valid while this call is running.
  PyThreadState* state = nullptr;
  kelvra::DaemonHooks hooks;
  // Other Python threads run while the loop sleeps; the daemon itself never
  // touches a Python object.
  hooks.release = [&state] { state = PyEval_SaveThread(); };
  hooks.reacquire = [&state] { PyEval_RestoreThread(state); };
  // A signal handler that raises (KeyboardInterrupt on SIGINT) ends the daemon.
  hooks.check = [] {
    // A nonzero result means a handler raised; error_already_set carries that Python exception out
    // through run_router to the caller.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
  kelvra::run_router(address, verbose, hooks, options);
}

}  // namespace

void bind_router(py::module_& m) {
  // Default options supply the keyword defaults, so Python's defaults follow the library's;
  // timeouts are turned from milliseconds into seconds.
  const kelvra::DaemonOptions defaults;
  m.def("router", &run, "Run a routing daemon (blocking)", py::arg("address"), py::arg("verbose"), py::kw_only(),
        py::arg("queue_bytes") = defaults.queue_bytes, py::arg("slow_subscriber") = "drop",
        py::arg("max_channels") = defaults.max_channels, py::arg("max_connections") = defaults.max_connections,
        py::arg("max_connections_per_user") = defaults.max_connections_per_user,
        py::arg("frame_timeout") = defaults.frame_timeout.count() / 1000.0,
        py::arg("socket_mode") = defaults.socket_mode, py::arg("allow_users") = std::vector<int>(),
        py::arg("allow_groups") = std::vector<int>(),
        py::arg("stall_timeout") = defaults.stall_timeout.count() / 1000.0);
}
