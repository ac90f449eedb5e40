// IOLoop used from several threads: the map guarded against registration
// from outside the loop thread, one thread per wait, stale handlers, and
// input left behind by a handler that threw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kelvra/loop.h"
#include "transport/socket_pair.h"

using kelvra::IOBase;
using kelvra::IOLoop;
using transport_test::SocketPair;

namespace {

struct Handler : IOBase {
  explicit Handler(int fd) : fd(fd) {}
  int get_file_descriptor() override { return fd; }
  bool handle_input() override {
    ++inputs;
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    pending = false;
    if (throw_next) {
      throw_next = false;
      pending = unhandled;
      throw std::runtime_error("callback failed");
    }
    return n != 0;
  }
  bool handle_output() override { return true; }
  void disconnect() override {}
  bool has_pending_input() override { return pending; }

  int fd;
  std::atomic<int> inputs{0};
  bool throw_next = false;
  bool unhandled = false;
  bool pending = false;
};

}  // namespace

// A handler whose descriptor was closed and whose number a new handler now
// holds used to unregister the new one.
TEST(IOLoopThreads, StaleHandlerRemovesNothing) {
  auto loop = std::make_shared<IOLoop>();
  auto first = std::make_unique<SocketPair>();
  const int number = first->near();
  auto stale = std::make_shared<Handler>(number);
  loop->add_handler(stale);
  first.reset();  // closing drops the descriptor from epoll

  SocketPair second;
  ASSERT_EQ(second.near(), number);  // the lowest free number comes back
  auto live = std::make_shared<Handler>(number);
  loop->add_handler(live);
  loop->remove_handler(stale);
  EXPECT_EQ(loop->handler_count(), 1u);

  ASSERT_EQ(::write(second.far(), "x", 1), 1);
  loop->wait(50);
  EXPECT_EQ(live->inputs, 1);
  EXPECT_EQ(stale->inputs, 0);
}

TEST(IOLoopThreads, HandlersComeAndGoFromAnotherThreadDuringWait) {
  auto loop = std::make_shared<IOLoop>();
  SocketPair busy;
  auto anchor = std::make_shared<Handler>(busy.near());
  loop->add_handler(anchor);
  std::atomic<bool> done{false};
  std::thread driver([&] {
    while (!done) loop->wait(2);
  });
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (int i = 0; i < 8; ++i) pairs.push_back(std::make_unique<SocketPair>());
  for (int round = 0; round < 300; ++round) {
    std::vector<std::shared_ptr<Handler>> added;
    for (auto& pair : pairs) {
      added.push_back(std::make_shared<Handler>(pair->near()));
      loop->add_handler(added.back());
      ASSERT_EQ(::write(pair->far(), "x", 1), 1);
    }
    // Keeps the loop thread busy; a starved loop thread may leave the socket
    // full of one-byte writes (each costs a whole buffer), which is fine.
    ASSERT_TRUE(::write(busy.far(), "y", 1) == 1 || errno == EAGAIN) << errno;
    for (auto& handler : added) loop->remove_handler(handler);
    for (auto& pair : pairs) transport_test::drain(pair->near());
  }
  done = true;
  driver.join();
  EXPECT_EQ(loop->handler_count(), 1u);
  EXPECT_GT(anchor->inputs, 0);
}

TEST(IOLoopThreads, SecondConcurrentWaitIsRefused) {
  auto loop = std::make_shared<IOLoop>();
  SocketPair pair;
  loop->add_handler(std::make_shared<Handler>(pair.near()));
  std::atomic<bool> inside{false};
  std::thread driver([&] {
    inside = true;
    loop->wait(1500);
  });
  while (!inside) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  try {
    loop->wait(10);
    ADD_FAILURE() << "a second thread entered wait";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "IOLoop.wait is already running in another thread: one thread drives a loop");
  }
  driver.join();
  EXPECT_TRUE(loop->wait(1));  // free again once the first wait is over
}

// Input already read by a handler that threw is not reported by epoll again:
// the next wait serves it without new bytes.
TEST(IOLoopThreads, InputLeftByAThrowingHandlerIsServedAtTheNextWait) {
  for (bool unhandled : {true, false}) {
    SocketPair pair;
    auto loop = std::make_shared<IOLoop>();
    auto handler = std::make_shared<Handler>(pair.near());
    handler->throw_next = true;
    handler->unhandled = unhandled;
    loop->add_handler(handler);
    ASSERT_EQ(::write(pair.far(), "x", 1), 1);
    EXPECT_THROW(loop->wait(1000), std::runtime_error);
    EXPECT_EQ(handler->inputs, 1);
    loop->wait(30);
    // Served again only when it said it holds input; never otherwise.
    EXPECT_EQ(handler->inputs, unhandled ? 2 : 1);
  }
}
