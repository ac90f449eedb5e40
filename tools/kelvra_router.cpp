// kelvra-router: the routing daemon as a standalone command.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "kelvra/router.h"

namespace {

// Set only by on_signal and read only by the check hook; sig_atomic_t and volatile make that write
// usable from a signal handler.
volatile sig_atomic_t stop_requested = 0;

// Thrown by the check hook to unwind out of the daemon loop on a signal.
struct Stop {};

// A bad command line: the message is printed with the usage.
struct BadArgument {
  std::string message;
};

void on_signal(int) { stop_requested = 1; }

void usage(FILE* stream) {
  fputs(
      "Usage: kelvra-router [ADDRESS] [--verbose] [OPTION]...\n"
      "Run the kelvra routing daemon until SIGINT or SIGTERM.\n"
      "\n"
      "  ADDRESS        Unix socket path, or [HOST]:PORT for TCP (HOST: numeric IPv4,\n"
      "                 localhost, or empty for every interface; PORT 0 to 65535);\n"
      "                 default $KELVRA_SOCKET, else /tmp/kelvra.sock\n"
      "  -v, --verbose  print client statistics about every 5 seconds, and log\n"
      "                 connects, disconnects and queue drops to stderr\n"
      "  --interval=SECONDS        seconds between statistics tables (0.1 to 86400;\n"
      "                            default 5.1)\n"
      "  --version      print the version and exit\n"
      "  -h, --help     show this help\n"
      "  (kelvra-channels [ADDRESS] lists the channels of a running daemon)\n"
      "\n"
      "Limits (0 means no limit):\n"
      "  --queue-bytes=SIZE        bytes queued for one client before packets are\n"
      "                            dropped (K, M, G suffixes; default 64M)\n"
      "  --slow-subscriber=POLICY  drop (default): drop the newest packets of a\n"
      "                            client over its queue limits; disconnect: cut it;\n"
      "                            block: stop reading its publishers until it\n"
      "                            drains (lossless)\n"
      "  --stall-timeout=SECONDS   with block, disconnect a client whose full queue\n"
      "                            sends nothing this long (default 5, 0 never)\n"
      "  --max-channels=N          channels the daemon creates (default 100000)\n"
      "  --max-connections=N       clients connected at once (default 0)\n"
      "  --max-connections-per-user=N\n"
      "                            clients of one user id at once (default 0)\n"
      "  --frame-timeout=SECONDS   disconnect a client holding an incomplete frame\n"
      "                            this long (default 30, 0 never)\n"
      "\n"
      "Access:\n"
      "  --socket-mode=OCTAL       mode of the Unix socket file (default 0666)\n"
      "  --allow-user=UID          accept only clients of these user ids (repeat or\n"
      "                            separate with commas; with --allow-group, either)\n"
      "  --allow-group=GID         accept only clients of these group ids\n",
      stream);
}

// The leading-character test matters because strtoull itself skips leading spaces and accepts a
// sign, negating the result: "-1" would come back as ULLONG_MAX with no error. Out-of-range input
// sets errno, and trailing text leaves *end non-null, so both are rejected. The base is 8 only for
// --socket-mode.
unsigned long long parse_number(const std::string& option, const std::string& text, int base = 10) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
    throw BadArgument{"invalid value \"" + text + "\" for " + option};
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0')
    throw BadArgument{"invalid value \"" + text + "\" for " + option};
  return value;
}

// Only one final K, M or G suffix is recognised, in either case; "64M" becomes 64 × 2^20 =
// 67108864. A bare "K" leaves an empty string, which parse_number rejects. The product is bounded
// before multiplying, so it never wraps around.
size_t parse_size(const std::string& option, std::string text) {
  unsigned long long scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': scale = 1ULL << 10; break;
      case 'M': case 'm': scale = 1ULL << 20; break;
      case 'G': case 'g': scale = 1ULL << 30; break;
      default: break;
    }
    if (scale != 1) text.pop_back();
  }
  unsigned long long value = parse_number(option, text);
  if (value > ULLONG_MAX / scale) throw BadArgument{"value too large for " + option};
  return static_cast<size_t>(value * scale);
}

// Each comma-separated piece is appended as given, so duplicates stay and repeated options add to
// the same list. When no comma is left, comma - start is huge and substr stops at the end. An
// empty piece, as in "1,,2" or a trailing comma, fails in parse_number.
void parse_ids(const std::string& option, const std::string& text, std::vector<int>& ids) {
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    unsigned long long id = parse_number(option, text.substr(start, comma - start));
    if (id > INT_MAX) throw BadArgument{"invalid id for " + option};
    ids.push_back(static_cast<int>(id));
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

// Applies one --name=value option of a known name.
void apply_option(const std::string& name, const std::string& value, kelvra::DaemonOptions& options) {
  if (name == "--queue-bytes") {
    options.queue_bytes = parse_size(name, value);
  } else if (name == "--slow-subscriber") {
    if (value == "drop")
      options.slow_subscriber = kelvra::SlowSubscriberPolicy::DROP;
    else if (value == "disconnect")
      options.slow_subscriber = kelvra::SlowSubscriberPolicy::DISCONNECT;
    else if (value == "block")
      options.slow_subscriber = kelvra::SlowSubscriberPolicy::BLOCK;
    else
      throw BadArgument{"unknown policy \"" + value + "\" for --slow-subscriber (drop, disconnect or block)"};
  } else if (name == "--stall-timeout") {
    // Only whole seconds are accepted, since parse_number rejects "1.5": "5" becomes 5000 ms.
    options.stall_timeout = std::chrono::milliseconds(parse_number(name, value) * 1000);
  } else if (name == "--max-channels") {
    options.max_channels = parse_number(name, value);
  } else if (name == "--max-connections") {
    options.max_connections = parse_number(name, value);
  } else if (name == "--max-connections-per-user") {
    options.max_connections_per_user = parse_number(name, value);
  } else if (name == "--frame-timeout") {
    options.frame_timeout = std::chrono::milliseconds(parse_number(name, value) * 1000);
  } else if (name == "--socket-mode") {
    // The mode is read in octal, so "0660" gives 432. Anything above 07777 (the permission and
    // special bits) is refused.
    unsigned long long mode = parse_number(name, value, 8);
    if (mode > 07777) throw BadArgument{"invalid mode \"" + value + "\" for --socket-mode"};
    options.socket_mode = static_cast<unsigned>(mode);
  } else if (name == "--allow-user") {
    parse_ids(name, value, options.allowed_users);
  } else if (name == "--allow-group") {
    parse_ids(name, value, options.allowed_groups);
  }
}

// Slices of 100 ms between statistics tables; the first table comes one
// slice later than the rest.
int parse_interval(const std::string& text) {
  // Rounds to tenths of a second and subtracts one slice: the default 5.1 gives 51 − 1 = 50, and
  // 0.1 gives 0. Because the range test is negated, strtod results such as NaN are rejected as
  // well.
  char* end = nullptr;
  double seconds = strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(seconds >= 0.1 && seconds <= 86400))
    throw BadArgument{"--interval needs a number of seconds from 0.1 to 86400"};
  return static_cast<int>(seconds * 10 + 0.5) - 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address;
  bool verbose = false;
  bool have_address = false;
  kelvra::DaemonOptions options;
  // The default value 50 equals parse_interval("5.1").
  int statistics_every = 50;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (argument == "--help" || argument == "-h") {
        usage(stdout);
        return 0;
      }
      if (argument == "--version") {
        printf("kelvra-router %s\n", KELVRA_VERSION);
        return 0;
      }
      if (argument == "--verbose" || argument == "-v") {
        verbose = true;
      } else if (argument.size() > 2 && argument.compare(0, 2, "--") == 0) {
        size_t equals = argument.find('=');
        std::string name = argument.substr(0, equals);
        static const char* const known[] = {"--queue-bytes", "--slow-subscriber", "--stall-timeout", "--max-channels",
                                            "--max-connections", "--max-connections-per-user", "--frame-timeout",
                                            "--socket-mode", "--allow-user", "--allow-group", "--interval"};
        // The name is checked before any value is consumed, so an unknown option never swallows
        // the next argument.
        if (std::find(std::begin(known), std::end(known), name) == std::end(known))
          throw BadArgument{"unknown option " + name};
        std::string value;
        if (equals != std::string::npos) {
          value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
          // Without '=' the next word is taken as the value, even if it starts with a dash.
          value = argv[++i];
        } else {
          throw BadArgument{"missing value for " + name};
        }
        // --interval goes to the hooks rather than to DaemonOptions, so it is handled here;
        // apply_option ignores names it does not list.
        if (name == "--interval")
          statistics_every = parse_interval(value);
        else
          apply_option(name, value, options);
      } else if (argument[0] == '-' && argument.size() > 1) {
        throw BadArgument{"unknown option " + argument};
      } else if (!have_address) {
        address = argument;
        have_address = true;
        // The text after the first colon must parse as a port: "localhost:70000" is refused here,
        // while ":8080" with an empty host is accepted.
        size_t colon = address.find(':');
        if (colon != std::string::npos && kelvra::parse_port(address.substr(colon + 1)) < 0)
          throw BadArgument{"invalid port \"" + address.substr(colon + 1) + "\" in " + address +
                            " (a number from 0 to 65535)"};
      } else {
        throw BadArgument{"more than one address given"};
      }
    }
  } catch (const BadArgument& bad) {
    // Only command-line errors land here and exit with status 2; failures inside the daemon are
    // caught separately and exit with 1.
    fprintf(stderr, "kelvra-router: %s\n", bad.message.c_str());
    usage(stderr);
    return 2;
  }

  // The handler only sets the flag; the daemon stops the next time it calls the check hook.
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, writing to a client that has closed its socket returns an error instead
  // of killing the process.
  signal(SIGPIPE, SIG_IGN);

  kelvra::DaemonHooks hooks;
  // Throwing Stop unwinds out of run_router to the Stop handler below, which turns SIGINT and
  // SIGTERM into exit status 0.
  hooks.check = [] {
    if (stop_requested) throw Stop();
  };
  hooks.statistics_every = statistics_every;
  // Always, on stderr: standard output carries only the statistics table.
  hooks.started = [&address] {
    // Shows the address in the same order the usage gives: the argument, then $KELVRA_SOCKET, then
    // the fixed path. getenv returns null when the variable is unset.
    const char* shown = address.empty() ? getenv("KELVRA_SOCKET") : address.c_str();
    fprintf(stderr, "kelvra-router %s listening on %s (pid %d)\n", KELVRA_VERSION,
            shown ? shown : "/tmp/kelvra.sock", static_cast<int>(getpid()));
    fflush(stderr);
  };
  try {
    // An empty address is passed on unchanged, so the default from the usage text is applied
    // inside run_router.
    kelvra::run_router(address, verbose, hooks, options);
  } catch (const Stop&) {
    return 0;
  } catch (const std::exception& failure) {
    fprintf(stderr, "kelvra-router: %s\n", failure.what());
    return 1;
  }
  return 0;
}
