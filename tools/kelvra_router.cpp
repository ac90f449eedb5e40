// kelvra-router: the routing daemon as a standalone command.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>

#include "kelvra/router.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

// Thrown by the check hook to unwind out of the daemon loop on a signal.
struct Stop {};

void on_signal(int) { stop_requested = 1; }

void usage(FILE* stream) {
  fputs(
      "Usage: kelvra-router [ADDRESS] [--verbose]\n"
      "Run the kelvra routing daemon until SIGINT or SIGTERM.\n"
      "\n"
      "  ADDRESS        Unix socket path, or [HOST]:PORT for TCP (HOST: numeric IPv4,\n"
      "                 localhost, or empty for every interface); default\n"
      "                 $KELVRA_SOCKET, else /tmp/kelvra.sock\n"
      "  -v, --verbose  print client statistics about every 5 seconds\n"
      "  -h, --help     show this help\n",
      stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  bool verbose = false;
  bool have_address = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!strcmp(argument, "--help") || !strcmp(argument, "-h")) {
      usage(stdout);
      return 0;
    }
    if (!strcmp(argument, "--verbose") || !strcmp(argument, "-v")) {
      verbose = true;
    } else if (argument[0] == '-' && argument[1] != '\0') {
      fprintf(stderr, "kelvra-router: unknown option %s\n", argument);
      usage(stderr);
      return 2;
    } else if (!have_address) {
      address = argument;
      have_address = true;
    } else {
      fprintf(stderr, "kelvra-router: more than one address given\n");
      usage(stderr);
      return 2;
    }
  }

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kelvra::DaemonHooks hooks;
  hooks.check = [] {
    if (stop_requested) throw Stop();
  };
  try {
    kelvra::run_router(address, verbose, hooks);
  } catch (const Stop&) {
    return 0;
  } catch (const std::exception& failure) {
    fprintf(stderr, "kelvra-router: %s\n", failure.what());
    return 1;
  }
  return 0;
}
