// Routing daemon throughput and latency against the same jobs done by a
// ZeroMQ XPUB/XSUB proxy (ipc transport) and by a plain byte relay.
//
//   bench_daemon [seconds per row, default 1] [only this payload size]
//
// The daemon runs in-process on its own IOLoop thread. Clients speak raw
// frames: the publisher writes big batches of prebuilt frames with write(),
// each subscriber reads 4 MiB at a time and counts frames. Every system gets
// the same credit-based flow control (at most `window` messages in flight per
// subscriber), so nothing is dropped and rates are comparable. Rates are per
// subscriber; ratios are kelvra / baseline for the same row, same run.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef KELVRA_HAVE_ZMQ
#include <zmq.h>
#endif

#include "kelvra/router.h"

using Clock = std::chrono::steady_clock;

namespace {

// Set from argv[1] in main. drive() keeps publishing until this many seconds have passed, so each
// row spends about this long on each system it measures.
double seconds_per_row = 1.0;
// Filled by mkdtemp in main before the daemon is built. It holds the daemon's socket and the
// ZeroMQ ipc endpoints, and main removes it at the end.
std::string directory;

// Elapsed seconds on the monotonic clock, as a double.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Prints the errno text after the given prefix and ends the process with status 1. Every failed
// system call in this file ends here rather than being retried.
void die(const char* what) {
  perror(what);
  exit(1);
}

// Loops because a write on a stream socket may take fewer bytes than asked. EINTR is retried; any
// other error exits.
void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      die("write");
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Blocks until exactly n bytes have arrived. A closed peer (read returns 0) or an error exits the
// process, so callers never see a short read.
void read_exact(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, data, n);
    if (r <= 0) die("read");
    data += r;
    n -= static_cast<size_t>(r);
  }
}

// The frame is one 0x0F marker byte, a 4-byte big-endian length covering channel id plus body, the
// channel id in host byte order, then the body. A 64-byte body gives length 68 and a 73-byte
// frame, which is where the payload + 9 sizes and the 73-byte raw ping come from.
void append_frame(std::string& out, int channel, const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size() + 4);
  out.push_back('\x0F');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(reinterpret_cast<const char*>(&channel), 4);
  out += body;
}

// Builds a channel-0 frame holding a packed dictionary: a 4-byte field count, then each key and
// each value as a 4-byte host-order length followed by its bytes.
std::string packed_command(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto put = [](std::string& s, const std::string& text) {
    int32_t n = static_cast<int32_t>(text.size());
    s.append(reinterpret_cast<const char*>(&n), 4);
    s += text;
  };
  std::string body;
  int32_t count = static_cast<int32_t>(fields.size());
  body.append(reinterpret_cast<const char*>(&count), 4);
  // A copy is sorted, so fields are packed in key order whatever order the caller lists them in,
  // and the caller's vector is left as it was.
  auto sorted = fields;
  std::sort(sorted.begin(), sorted.end());
  for (auto& f : sorted) {
    put(body, f.first);
    put(body, f.second);
  }
  std::string frame;
  append_frame(frame, 0, body);
  return frame;
}

// Counts frames in a byte stream, however it is split.
struct FrameCounter {
  // Header bytes collected so far. A 5-byte header may be split across two reads, so this carries
  // over between feed calls.
  size_t header_fill = 0;
  unsigned char header[5];
  // Bytes of the current frame still to pass over after its header; the frame is counted when this
  // reaches zero.
  size_t skip = 0;
  // Returns the number of frames completed inside this chunk. Example: a 73-byte frame arriving as
  // 3 + 70 bytes. The first call stores 3 header bytes and returns 0. The second stores 2 more,
  // sets skip to 68, consumes 68 bytes and returns 1.
  size_t feed(const unsigned char* p, size_t n) {
    size_t frames = 0;
    while (n > 0) {
      if (skip > 0) {
        size_t k = std::min(skip, n);
        skip -= k;
        p += k;
        n -= k;
        // Counted only on the byte that ends the frame, so a frame spanning several reads counts
        // once.
        if (skip == 0) ++frames;
        continue;
      }
      header[header_fill++] = *p++;
      --n;
      if (header_fill == 5) {
        // Big-endian length from header bytes 1 to 4; byte 0, the marker, is not examined.
        skip = (size_t(header[1]) << 24) | (size_t(header[2]) << 16) | (size_t(header[3]) << 8) | header[4];
        header_fill = 0;
      }
    }
    return frames;
  }
};

// Opens a stream socket to the daemon's path, truncated to fit sun_path, then applies
// configure_socket with 1 << 20 as its size argument.
int connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) die("connect");
  kelvra::configure_socket(fd, 1 << 20);
  return fd;
}

// Sends one command and reads its reply frame (setup only: nothing else is in flight).
std::string command(int fd, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string frame = packed_command(fields);
  write_all(fd, frame.data(), frame.size());
  unsigned char header[5];
  read_exact(fd, reinterpret_cast<char*>(header), 5);
  // The length covers the channel id too, so the returned body begins with 4 channel-id bytes
  // before the packed dictionary. Callers search it rather than parse it from the start.
  size_t n = (size_t(header[1]) << 24) | (size_t(header[2]) << 16) | (size_t(header[3]) << 8) | header[4];
  std::string body(n, '\0');
  read_exact(fd, &body[0], n);
  return body;
}

// Channel id from a lookup reply: the value after the "channel" key.
int lookup(int fd, const std::string& name) {
  // The reply is a packed dictionary in which the key text "channel" is followed by its value's
  // 4-byte length and then the value as decimal text.
  std::string reply = command(fd, {{"code", "5"}, {"key", "0"}, {"alias", name}});
  size_t at = reply.find("channel");
  int32_t n;
  // at + 7 skips the seven letters of "channel" to the length prefix, and at + 11 skips that
  // prefix too. For a value "3" of length 1, substr(at + 11, 1) is "3" and atoi gives 3.
  memcpy(&n, reply.data() + at + 7, 4);
  return atoi(reply.substr(at + 11, n).c_str());
}

class InProcessDaemon {
 public:
  // Relies on directory already being set, which main does before declaring the daemon.
  InProcessDaemon() : path(directory + "/bench.sock") {
    loop = std::make_shared<kelvra::IOLoop>();
    router = std::make_shared<kelvra::Router>(loop, path);
    loop->add_handler(router);
    // The router's loop runs on its own thread, calling wait(50) until stop is set, and
    // router->shutdown() runs on that same thread afterwards. stop is initialised before the
    // constructor body, so the thread never reads it uninitialised.
    thread = std::thread([this] {
      while (!stop) loop->wait(50);
      router->shutdown();
    });
  }
  // Sets stop and joins, so the router has been shut down by the time the destructor returns.
  ~InProcessDaemon() {
    stop = true;
    thread.join();
  }
  std::string path;

 private:
  std::shared_ptr<kelvra::IOLoop> loop;
  std::shared_ptr<kelvra::Router> router;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct Result {
  double messages_per_second = 0;  // per subscriber
  // Messages the slowest subscriber had not counted when drive's drain deadline passed.
  size_t missing = 0;
};

size_t window_for(size_t payload) {
  return std::max<size_t>(16, std::min<size_t>(5000, (16u << 20) / (payload + 9)));
}

// The publishing side of a run: keeps at most `window` messages in flight
// for the slowest subscriber, until the row's time is up.
template <typename Publish>
Result drive(size_t payload, std::vector<std::atomic<size_t>>& counts, Publish publish, size_t batch) {
  size_t window = window_for(payload);
  // Capped at a quarter of the window so several batches can be in flight together. At 64 B the
  // caller's 14364 becomes 1250. At 131072 B, 7 stays 7 since 127 / 4 = 31.
  batch = std::max<size_t>(1, std::min(batch, window / 4));
  size_t sent = 0;
  // Minimum count over all subscribers. The acquire load pairs with the release fetch_add in the
  // reader threads.
  auto slowest = [&] {
    size_t m = SIZE_MAX;
    for (auto& c : counts) m = std::min(m, c.load(std::memory_order_acquire));
    return m;
  };
  auto start = Clock::now();
  // A batch is published only if, once sent, the slowest subscriber would still be no more than
  // window messages behind; otherwise the thread yields and checks again.
  while (since(start) < seconds_per_row) {
    while (sent + batch > slowest() + window) std::this_thread::yield();
    publish(batch);
    sent += batch;
  }
  // After the row time ends, waits up to 5 s for every subscriber to catch up. The rate divides
  // delivered messages by the whole time including this drain.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (slowest() < sent && Clock::now() < deadline) std::this_thread::yield();
  Result result;
  double elapsed = since(start);
  size_t got = slowest();
  // min keeps the unsigned subtraction from wrapping, so missing is 0 once every subscriber has
  // counted everything.
  result.missing = sent - std::min(sent, got);
  result.messages_per_second = got / elapsed;
  return result;
}

Result run_kelvra(InProcessDaemon& daemon, size_t payload, int fanout, int run) {
  // Each row uses its own channel name (bench0, bench1, ...) on the shared daemon.
  std::string name = "bench" + std::to_string(run);
  int publisher = connect_unix(daemon.path);
  int channel = lookup(publisher, name);
  std::vector<int> subscribers;
  for (int i = 0; i < fanout; ++i) {
    int fd = connect_unix(daemon.path);
    // Each subscriber sends its subscribe command and reads the reply synchronously before any
    // data is published, so no messages precede its subscription.
    command(fd, {{"code", "1"}, {"key", "1"}, {"channel", std::to_string(channel)}});
    subscribers.push_back(fd);
  }
  std::vector<std::atomic<size_t>> counts(fanout);
  std::vector<std::thread> threads;
  for (int i = 0; i < fanout; ++i) {
    // Each reader thread counts frames in 4 MiB reads. It stops only when read returns 0 or an
    // error, which the shutdown calls after drive cause.
    threads.emplace_back([&, i] {
      std::vector<unsigned char> buffer(4 << 20);
      FrameCounter counter;
      for (;;) {
        ssize_t n = read(subscribers[i], buffer.data(), buffer.size());
        if (n <= 0) break;
        counts[i].fetch_add(counter.feed(buffer.data(), static_cast<size_t>(n)), std::memory_order_release);
      }
    });
  }
  // About 1 MiB of identical prebuilt frames, e.g. 1048576 / 73 = 14364 frames at 64 B.
  size_t batch = std::max<size_t>(1, (1u << 20) / (payload + 9));
  std::string frames;
  for (size_t i = 0; i < batch; ++i) append_frame(frames, channel, std::string(payload, 'm'));
  // All frames have the same size, payload + 9, so n frames are exactly the first n * frame_size
  // bytes of the buffer.
  size_t frame_size = frames.size() / batch;
  Result result = drive(payload, counts, [&](size_t n) { write_all(publisher, frames.data(), n * frame_size); }, batch);
  // shutdown, not close, comes first so reads blocked in the reader threads return and the threads
  // can be joined before their descriptors are closed.
  for (int fd : subscribers) shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (int fd : subscribers) close(fd);
  close(publisher);
  return result;
}

// One thread copies the publisher's bytes to every subscriber socket.
Result run_relay(size_t payload, int fanout) {
  // in[0] is the publisher's end and in[1] the relay's input. Each pair[0] is written by the relay
  // and each pair[1] read by one subscriber thread.
  int in[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0) die("socketpair");
  std::vector<int> outs, subscribers;
  for (int i = 0; i < fanout; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) die("socketpair");
    kelvra::configure_socket(pair[0], 1 << 20);
    kelvra::configure_socket(pair[1], 1 << 20);
    outs.push_back(pair[0]);
    subscribers.push_back(pair[1]);
  }
  kelvra::configure_socket(in[0], 1 << 20);
  kelvra::configure_socket(in[1], 1 << 20);
  std::thread relay([&] {
    // Reads may stop mid-frame. The same bytes go to every output in order, and FrameCounter copes
    // with any split.
    std::vector<char> buffer(2 << 20);
    for (;;) {
      ssize_t n = read(in[1], buffer.data(), buffer.size());
      if (n <= 0) break;
      for (int fd : outs) write_all(fd, buffer.data(), static_cast<size_t>(n));
    }
  });
  std::vector<std::atomic<size_t>> counts(fanout);
  std::vector<std::thread> threads;
  for (int i = 0; i < fanout; ++i) {
    threads.emplace_back([&, i] {
      std::vector<unsigned char> buffer(4 << 20);
      FrameCounter counter;
      for (;;) {
        ssize_t n = read(subscribers[i], buffer.data(), buffer.size());
        if (n <= 0) break;
        counts[i].fetch_add(counter.feed(buffer.data(), static_cast<size_t>(n)), std::memory_order_release);
      }
    });
  }
  size_t batch = std::max<size_t>(1, (1u << 20) / (payload + 9));
  std::string frames;
  for (size_t i = 0; i < batch; ++i) append_frame(frames, 1, std::string(payload, 'm'));
  size_t frame_size = frames.size() / batch;
  Result result = drive(payload, counts, [&](size_t n) { write_all(in[0], frames.data(), n * frame_size); }, batch);
  // Shutting the publisher end makes the relay's read return 0. The relay is joined before the
  // subscriber sockets are shut down, so its last writes complete first.
  shutdown(in[0], SHUT_RDWR);
  relay.join();
  for (int fd : subscribers) shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (int fd : outs) close(fd);
  for (int fd : subscribers) close(fd);
  close(in[0]);
  close(in[1]);
  return result;
}

#ifdef KELVRA_HAVE_ZMQ
// Any nonzero return code prints ZeroMQ's error text for zmq_errno and exits.
void zmq_check(int rc, const char* what) {
  if (rc != 0) {
    fprintf(stderr, "%s: %s\n", what, zmq_strerror(zmq_errno()));
    exit(1);
  }
}

// The same job through zmq_proxy between an XSUB and an XPUB socket.
Result run_zmq(size_t payload, int fanout, int run) {
  void* context = zmq_ctx_new();
  // Endpoint names include the run number, so each row binds fresh ipc paths in the temporary
  // directory.
  std::string front = "ipc://" + directory + "/xsub" + std::to_string(run);
  std::string back = "ipc://" + directory + "/xpub" + std::to_string(run);
  // A high-water mark of 0 means no limit in ZeroMQ. Flow control therefore comes only from
  // drive's window, not from messages dropped at the mark.
  int unlimited = 0;
  std::atomic<bool> bound{false};
  std::thread proxy([&] {
    void* xsub = zmq_socket(context, ZMQ_XSUB);
    void* xpub = zmq_socket(context, ZMQ_XPUB);
    for (void* s : {xsub, xpub}) {
      zmq_setsockopt(s, ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
      zmq_setsockopt(s, ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
    }
    zmq_check(zmq_bind(xsub, front.c_str()), "bind xsub");
    zmq_check(zmq_bind(xpub, back.c_str()), "bind xpub");
    // The main thread spins on this before creating subscribers and the publisher.
    bound = true;
    zmq_proxy(xsub, xpub, nullptr);  // returns when the context shuts down
    // Zero linger lets the sockets close without waiting on queued messages.
    int zero = 0;
    zmq_setsockopt(xsub, ZMQ_LINGER, &zero, sizeof(zero));
    zmq_setsockopt(xpub, ZMQ_LINGER, &zero, sizeof(zero));
    zmq_close(xsub);
    zmq_close(xpub);
  });
  while (!bound) std::this_thread::yield();

  std::vector<std::atomic<size_t>> counts(fanout);
  std::atomic<int> warmed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < fanout; ++i) {
    threads.emplace_back([&, i] {
      void* sub = zmq_socket(context, ZMQ_SUB);
      // The 100 ms receive timeout makes zmq_recv return -1 periodically, so the loop can recheck
      // stop.
      int timeout = 100, zero = 0;
      zmq_setsockopt(sub, ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
      zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof(timeout));
      zmq_setsockopt(sub, ZMQ_LINGER, &zero, sizeof(zero));
      zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
      zmq_check(zmq_connect(sub, back.c_str()), "connect sub");
      // One byte beyond the payload is enough: only the first byte is examined, and zmq_recv
      // truncates anything longer.
      std::vector<char> buffer(payload + 1);
      bool warm = false;
      while (!stop) {
        int n = zmq_recv(sub, buffer.data(), buffer.size(), 0);
        if (n < 0) continue;
        // Warm-up markers start with 'w' and are never counted as data. Each subscriber adds to
        // warmed only for its first marker.
        if (buffer[0] == 'w') {
          if (!warm) warmed.fetch_add(1);
          warm = true;
        } else {
          counts[i].fetch_add(1, std::memory_order_release);
        }
      }
      zmq_close(sub);
    });
  }
  void* pub = zmq_socket(context, ZMQ_PUB);
  zmq_setsockopt(pub, ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
  zmq_check(zmq_connect(pub, front.c_str()), "connect pub");
  // Subscriptions travel to the publisher asynchronously: send markers until
  // every subscriber has seen one.
  std::string warm(payload, 'w'), data(payload, 'm');
  while (warmed < fanout) {
    zmq_send(pub, warm.data(), warm.size(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Markers still in flight after this pause arrive as 'w' messages and are skipped, so they do
  // not inflate counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Result result = drive(
      payload, counts,
      [&](size_t n) {
        for (size_t i = 0; i < n; ++i) zmq_send(pub, data.data(), data.size(), 0);
      },
      256);
  // Subscriber loops exit within one receive timeout once stop is set.
  stop = true;
  for (auto& t : threads) t.join();
  int zero = 0;
  zmq_setsockopt(pub, ZMQ_LINGER, &zero, sizeof(zero));
  zmq_close(pub);
  // zmq_ctx_shutdown makes the blocked zmq_proxy return so the proxy thread can close its sockets
  // and be joined. zmq_ctx_term comes last, after every socket is closed.
  zmq_ctx_shutdown(context);
  proxy.join();
  zmq_ctx_term(context);
  return result;
}
#endif

struct Latency {
  double p50_us, p99_us;
};

// Sorts in place and takes indices size / 2 and size * 99 / 100, e.g. 10000 and 19800 for 20000
// samples, converted from seconds to microseconds. Requires at least one sample.
Latency percentiles(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2] * 1e6, samples[samples.size() * 99 / 100] * 1e6};
}

// Timed round trips; both ping-pong tests run 1000 untimed warm-up rounds before them.
constexpr int PING_ROUNDS = 20000;

// A publishes on "ping", B answers on "pong"; one round trip crosses the daemon twice.
Latency ping_pong_daemon(InProcessDaemon& daemon) {
  int a = connect_unix(daemon.path);
  int b = connect_unix(daemon.path);
  // Both lookups go over a. b subscribes to ping and a to pong, so each ping from a is delivered
  // to b and each pong from b to a.
  int ping = lookup(a, "ping");
  int pong = lookup(a, "pong");
  command(b, {{"code", "1"}, {"key", "1"}, {"channel", std::to_string(ping)}});
  command(a, {{"code", "1"}, {"key", "2"}, {"channel", std::to_string(pong)}});
  std::string ping_frame, pong_frame;
  append_frame(ping_frame, ping, std::string(64, 'p'));
  append_frame(pong_frame, pong, std::string(64, 'q'));
  std::thread echo([&] {
    std::vector<char> buffer(ping_frame.size());
    for (int i = 0; i < PING_ROUNDS + 1000; ++i) {
      // Reads exactly one ping frame's worth of bytes, which relies on the delivered frame having
      // the same size as the frame a sent.
      read_exact(b, buffer.data(), buffer.size());
      write_all(b, pong_frame.data(), pong_frame.size());
    }
  });
  std::vector<double> samples;
  std::vector<char> buffer(pong_frame.size());
  for (int i = 0; i < PING_ROUNDS + 1000; ++i) {
    auto start = Clock::now();
    write_all(a, ping_frame.data(), ping_frame.size());
    read_exact(a, buffer.data(), buffer.size());
    // The first 1000 iterations are warm-up and are not sampled.
    if (i >= 1000) samples.push_back(since(start));
  }
  echo.join();
  close(a);
  close(b);
  return percentiles(samples);
}

Latency ping_pong_raw() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) die("socketpair");
  std::thread echo([&] {
    // 73 bytes matches a daemon frame with a 64-byte body (64 + 9), so both tests move the same
    // bytes per hop.
    char buffer[73];
    for (int i = 0; i < PING_ROUNDS + 1000; ++i) {
      read_exact(pair[1], buffer, sizeof(buffer));
      write_all(pair[1], buffer, sizeof(buffer));
    }
  });
  std::vector<double> samples;
  char buffer[73] = {};
  for (int i = 0; i < PING_ROUNDS + 1000; ++i) {
    auto start = Clock::now();
    write_all(pair[0], buffer, sizeof(buffer));
    read_exact(pair[0], buffer, sizeof(buffer));
    if (i >= 1000) samples.push_back(since(start));
  }
  echo.join();
  close(pair[0]);
  close(pair[1]);
  return percentiles(samples);
}

// Picks a G, M or k suffix by magnitude; anything below 1e6 uses k, e.g. 229824 becomes "229.8k".
std::string rate(double per_second, const char* unit) {
  char text[32];
  if (per_second >= 1e9)
    snprintf(text, sizeof(text), "%.2fG%s", per_second / 1e9, unit);
  else if (per_second >= 1e6)
    snprintf(text, sizeof(text), "%.2fM%s", per_second / 1e6, unit);
  else
    snprintf(text, sizeof(text), "%.1fk%s", per_second / 1e3, unit);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds_per_row = atof(argv[1]);
  // Optional payload filter. 0, whether absent or unparsable, runs every row; any filter also
  // skips the latency test.
  size_t only = argc > 2 ? strtoul(argv[2], nullptr, 10) : 0;
  char pattern[] = "/tmp/kelvra-bench-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp");
  directory = pattern;
  // With SIGPIPE ignored, writing to a socket whose peer has gone returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  // The allocator settings kelvra-router starts with (whole process here).
  kelvra::tune_allocator_for_large_blocks();

  // One daemon serves every row and the ping-pong test.
  InProcessDaemon daemon;
  printf("kelvra daemon vs ZeroMQ XPUB/XSUB proxy and a plain relay; Unix sockets, %.1f s per row\n",
         seconds_per_row);
  printf("rates are per subscriber (payload bytes); ratio = kelvra / baseline\n\n");
  printf("%-9s %-5s %12s %12s %10s %12s %8s %12s %8s\n", "payload", "subs", "kelvra msg/s", "kelvra B/s",
         "missing", "zmq msg/s", "ratio", "relay msg/s", "ratio");
  int run = 0;
  for (size_t payload : {size_t(64), size_t(4096), size_t(131072)}) {
    if (only && payload != only) continue;
    for (int fanout : {1, 8}) {
      Result ours = run_kelvra(daemon, payload, fanout, run);
      // Stays "-" when ZeroMQ is not compiled in or the relay is not run for this row.
      char zmq_rate[16] = "-", zmq_ratio[16] = "-", relay_rate[16] = "-", relay_ratio[16] = "-";
#ifdef KELVRA_HAVE_ZMQ
      Result zmq = run_zmq(payload, fanout, run);
      snprintf(zmq_rate, sizeof(zmq_rate), "%s", rate(zmq.messages_per_second, "").c_str());
      snprintf(zmq_ratio, sizeof(zmq_ratio), "%.2fx", ours.messages_per_second / zmq.messages_per_second);
#endif
      // The relay baseline runs only for 131072-byte rows.
      if (payload == 131072) {
        Result relay = run_relay(payload, fanout);
        snprintf(relay_rate, sizeof(relay_rate), "%s", rate(relay.messages_per_second, "").c_str());
        snprintf(relay_ratio, sizeof(relay_ratio), "%.2fx", ours.messages_per_second / relay.messages_per_second);
      }
      char label[16];
      snprintf(label, sizeof(label), "%zu B", payload);
      printf("%-9s 1:%-3d %12s %12s %10zu %12s %8s %12s %8s\n", label, fanout,
             rate(ours.messages_per_second, "").c_str(),
             rate(ours.messages_per_second * payload, "B").c_str(), ours.missing, zmq_rate, zmq_ratio, relay_rate,
             relay_ratio);
      fflush(stdout);
      // Advancing run gives each row distinct channel names and ipc endpoints.
      ++run;
    }
  }
  if (!only) {
    Latency through = ping_pong_daemon(daemon);
    Latency raw = ping_pong_raw();
    printf("\nping-pong, 64 B, %d round trips: daemon p50 %.1f us p99 %.1f us; raw socketpair p50 %.1f us p99 %.1f us\n",
           PING_ROUNDS, through.p50_us, through.p99_us, raw.p50_us, raw.p99_us);
  }
  // Removes the temporary directory through the shell; a failing rm makes main return 1.
  if (system(("rm -rf '" + directory + "'").c_str()) != 0) return 1;
  return 0;
}
