#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>

#include "kelvra/buffer.h"
#include "kelvra/router.h"

namespace kelvra {

namespace {

constexpr long SLICE_MS = 100;
// Slices between returns of freed heap memory to the system. The allocator is
// tuned to keep large blocks, so the queues of departed clients would
// otherwise stay resident for good.
constexpr int TRIM_EVERY = 50;

// Every client costs a descriptor; the default soft limit (often 1024) would
// cap the daemon far below what the hard limit allows.
void raise_descriptor_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A TCP daemon on every interface lets any host on the network in.
void warn_if_exposed(const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return;
  std::string host = address.substr(0, colon);
  if (host.empty() || host == "0.0.0.0")
    fprintf(stderr, "kelvra-router: warning: listening on every interface (%s): any host that reaches it may connect\n",
            address.c_str());
}

// Closes every socket when the run ends, however it ends, so clients see the
// daemon go and the router is not kept alive by its connections.
struct ShutdownGuard {
  std::shared_ptr<Router> router;
  ~ShutdownGuard() { router->shutdown(); }
};

}  // namespace

void run_router(const std::string& address, bool verbose, const DaemonHooks& hooks,
                const DaemonOptions& options) {
  raise_descriptor_limit();
  // Every forwarded chunk is a fresh 128 KiB block on the way in.
  tune_allocator_for_large_blocks();
  auto loop = std::make_shared<IOLoop>();
  auto router = std::make_shared<Router>(loop, address, options);
  warn_if_exposed(router->get_address());
  ShutdownGuard guard{router};
  loop->add_handler(router);
  if (verbose) router->set_log(stderr);
  if (hooks.started) hooks.started();
  int countdown = hooks.statistics_every;
  int trim_countdown = TRIM_EVERY;
  for (;;) {
    if (hooks.release) hooks.release();
    try {
      loop->wait(SLICE_MS);
    } catch (...) {
      if (hooks.reacquire) hooks.reacquire();
      throw;
    }
    if (hooks.reacquire) hooks.reacquire();
    router->enforce_time_limits();
    if (--trim_countdown == 0) {
      malloc_trim(0);
      trim_countdown = TRIM_EVERY;
    }
    if (hooks.check) hooks.check();
    if (!verbose) continue;
    router->log_drops();
    if (countdown == 0) {
      fputs(" --------------------------- Router statistics --------------------------------- \n", stdout);
      fflush(stdout);
      router->print_statistics();
      countdown = hooks.statistics_every;
    } else {
      --countdown;
    }
  }
}

void router(const std::string& address, bool verbose) { run_router(address, verbose, DaemonHooks()); }

}  // namespace kelvra
