// A signal that interrupts a blocking read or send (EINTR) is no failure:
// the stream reader and writer retry instead of dropping the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kelvra/buffer.h"
#include "kelvra/stream.h"
#include "transport/socket_pair.h"

using transport_test::SocketPair;

namespace {

// Installs a SIGUSR1 handler without SA_RESTART, so blocking calls return EINTR.
struct InterruptingSignal {
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &previous, nullptr); }
  struct sigaction previous {};
};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(InterruptedIO, ReaderRetriesAReadInterruptedBySignal) {
  InterruptingSignal signal_handler;
  SocketPair pair(false);  // the reader's end blocks
  kelvra::StreamReader reader(pair.far());
  std::shared_ptr<kelvra::Message> message;
  std::atomic<bool> started{false};
  std::thread reading([&] {
    started = true;
    message = reader.read_message();
  });
  while (!started) std::this_thread::yield();
  pause_ms(100);
  pthread_kill(reading.native_handle(), SIGUSR1);
  pause_ms(100);
  std::string bytes = transport_test::frame("hello");
  ASSERT_EQ(::write(pair.near(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  reading.join();
  EXPECT_EQ(reader.get_error(), 0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->get_length(), 5u);
}

TEST(InterruptedIO, WriterRetriesASendInterruptedBySignal) {
  InterruptingSignal signal_handler;
  SocketPair pair;
  int flags = fcntl(pair.near(), F_GETFL);
  fcntl(pair.near(), F_SETFL, flags & ~O_NONBLOCK);  // the writer's end blocks
  kelvra::StreamWriter writer(pair.near(), 10);
  const size_t size = 1 << 20;
  auto* block = static_cast<unsigned char*>(malloc(size));
  memset(block, 7, size);
  auto message = std::make_shared<kelvra::BufferedMessage>(block, size, true);
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  std::thread writing([&] {
    started = true;
    writer.add_message(message, 0, nullptr);  // blocks once the socket is full
    returned = true;
  });
  while (!started) std::this_thread::yield();
  pause_ms(100);
  pthread_kill(writing.native_handle(), SIGUSR1);
  pause_ms(100);
  size_t received = 0;
  char chunk[65536];
  while (received < size + 5) {
    ssize_t n = ::read(pair.far(), chunk, sizeof(chunk));
    if (n > 0) {
      received += static_cast<size_t>(n);
    } else if (returned) {
      break;  // gave up with bytes still unsent
    } else {
      pause_ms(1);
    }
  }
  writing.join();
  EXPECT_EQ(writer.get_error(), 0);
  EXPECT_EQ(received, size + 5);
}
