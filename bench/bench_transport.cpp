// Framed transport throughput: a StreamWriter thread and a StreamReader thread
// over a Unix socketpair, against a raw socket moving the same bytes with
// large plain write/read calls in the same run.
//
//   bench_transport [seconds per row, default 1]
//
// Each row interleaves three short framed runs with raw runs and keeps the
// best time per frame of each kind.
//
// ratio = raw time / framed time for the same number of bytes on the wire
// (frame headers included), so 1.0 means framing costs nothing. The CPU time
// each side spent per frame (user and kernel) is printed too: unlike the
// rates it hardly depends on what else the machine is running.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <vector>

#include "kelvra/buffer.h"
#include "kelvra/stream.h"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t QUEUE_LIMIT = 10000;
constexpr size_t RAW_CHUNK = 1 << 20;

void socket_pair(int fds[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    perror("socketpair");
    std::exit(1);
  }
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
}

void wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(&p, 1, 1000);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

struct FramedResult {
  size_t frames;
  double seconds;
  double writer_cpu;
  double reader_cpu;
};

// The writer keeps its queue topped up with one shared message until the
// deadline; the reader counts frames until it has all the writer sent.
FramedResult run_framed(size_t payload, double duration) {
  int fds[2];
  socket_pair(fds);
  auto message = std::make_shared<BufferedMessage>(static_cast<int>(payload));
  std::memset(message->get_buffer(), 0x5a, payload);
  std::atomic<size_t> sent_total{SIZE_MAX};
  double writer_cpu = 0;
  auto start = Clock::now();

  std::thread writer_thread([&] {
    double cpu_start = thread_cpu_seconds();
    StreamWriter writer(fds[0], QUEUE_LIMIT);
    size_t queued = 0;
    const auto deadline = start + std::chrono::duration<double>(duration);
    // Enough queued to keep the socket busy, little enough (about 32 MiB) that
    // draining it after the deadline takes no noticeable time.
    const size_t ahead = std::max<size_t>(8, std::min(QUEUE_LIMIT, (32u << 20) / (payload + FRAME_HEADER_SIZE)));
    bool stopping = false;
    for (;;) {
      if (!stopping && Clock::now() >= deadline) stopping = true;
      if (!stopping) {
        while (static_cast<size_t>(writer.get_queue_size()) < ahead) {
          writer.queue_message(message, 0, nullptr);
          ++queued;
        }
      }
      if (writer.write_messages()) {
        if (stopping) break;
        continue;
      }
      if (writer.get_error() != 0) {
        std::fprintf(stderr, "writer error %d\n", writer.get_error());
        std::exit(1);
      }
      wait_for(fds[0], POLLOUT);
    }
    writer_cpu = thread_cpu_seconds() - cpu_start;
    sent_total = queued;
  });

  double reader_start = thread_cpu_seconds();
  StreamReader reader(fds[1]);
  size_t frames = 0;
  for (;;) {
    std::shared_ptr<Message> received = reader.read_message();
    if (received) {
      ++frames;
      continue;
    }
    if (reader.get_error() != 0) {
      std::fprintf(stderr, "reader error %d\n", reader.get_error());
      std::exit(1);
    }
    if (frames == sent_total.load()) break;
    wait_for(fds[1], POLLIN);
  }
  double seconds = seconds_since(start);
  double reader_cpu = thread_cpu_seconds() - reader_start;
  writer_thread.join();
  close(fds[0]);
  close(fds[1]);
  return {frames, seconds, writer_cpu, reader_cpu};
}

struct RawResult {
  double seconds;
  double writer_cpu;
  double reader_cpu;
};

RawResult run_raw(size_t total) {
  int fds[2];
  socket_pair(fds);
  double writer_cpu = 0;
  auto start = Clock::now();
  std::thread writer_thread([&] {
    double cpu_start = thread_cpu_seconds();
    std::vector<unsigned char> chunk(RAW_CHUNK, 0x5a);
    size_t done = 0;
    while (done < total) {
      ssize_t n = write(fds[0], chunk.data(), std::min(RAW_CHUNK, total - done));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        wait_for(fds[0], POLLOUT);
      }
    }
    writer_cpu = thread_cpu_seconds() - cpu_start;
  });
  double reader_start = thread_cpu_seconds();
  std::vector<unsigned char> chunk(RAW_CHUNK);
  size_t done = 0;
  while (done < total) {
    ssize_t n = read(fds[1], chunk.data(), RAW_CHUNK);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      wait_for(fds[1], POLLIN);
    }
  }
  double seconds = seconds_since(start);
  double reader_cpu = thread_cpu_seconds() - reader_start;
  writer_thread.join();
  close(fds[0]);
  close(fds[1]);
  return {seconds, writer_cpu, reader_cpu};
}

}  // namespace

int main(int argc, char** argv) {
  // Each row interleaves REPEATS short framed runs with raw runs over the same
  // bytes and keeps the best of each, which filters out most interference from
  // other load on the machine.
  constexpr int REPEATS = 3;
  double duration = (argc > 1 ? std::atof(argv[1]) : 1.0) / (2 * REPEATS);
  std::printf("%-9s %10s %12s %10s %10s %6s   %-15s %-15s\n", "payload", "frames/s", "payload MB/s", "wire MB/s",
              "raw MB/s", "ratio", "cpu ns/frame w,r", "raw ns/frame w,r");
  for (size_t payload : {size_t{64}, size_t{4096}, size_t{131072}, MAX_FRAME_PAYLOAD}) {
    double best_framed = 1e30, best_raw = 1e30;
    double writer_cpu = 1e30, reader_cpu = 1e30, raw_writer_cpu = 1e30, raw_reader_cpu = 1e30;
    for (int repeat = 0; repeat < REPEATS; ++repeat) {
      FramedResult framed = run_framed(payload, duration);
      size_t wire = framed.frames * (payload + FRAME_HEADER_SIZE);
      RawResult raw = run_raw(wire);
      double per_frame = 1.0 / framed.frames;
      best_framed = std::min(best_framed, framed.seconds * per_frame);
      best_raw = std::min(best_raw, raw.seconds * per_frame);
      writer_cpu = std::min(writer_cpu, framed.writer_cpu * per_frame);
      reader_cpu = std::min(reader_cpu, framed.reader_cpu * per_frame);
      raw_writer_cpu = std::min(raw_writer_cpu, raw.writer_cpu * per_frame);
      raw_reader_cpu = std::min(raw_reader_cpu, raw.reader_cpu * per_frame);
    }
    double wire = static_cast<double>(payload + FRAME_HEADER_SIZE);
    std::printf("%-9zu %10.0f %12.1f %10.1f %10.1f %6.2f   %7.0f,%-7.0f %7.0f,%-7.0f\n", payload, 1 / best_framed,
                payload / best_framed / 1e6, wire / best_framed / 1e6, wire / best_raw / 1e6, best_raw / best_framed,
                writer_cpu * 1e9, reader_cpu * 1e9, raw_writer_cpu * 1e9, raw_reader_cpu * 1e9);
  }
  return 0;
}
