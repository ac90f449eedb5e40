// IOLoop dispatch and removal rules, and IOBase observers. Handlers count
// their callbacks by kind; sockets are Unix socketpairs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvra/loop.h"
#include "transport/socket_pair.h"

using kelvra::IOBase;
using kelvra::IOBaseObserver;
using kelvra::IOLoop;
using transport_test::SocketPair;

namespace {

struct CountingHandler : IOBase {
  explicit CountingHandler(int fd) : fd(fd) {}
  int get_file_descriptor() override { return fd; }
  bool handle_input() override {
    ++inputs;
    if (on_input) return on_input();
    char buffer[256];
    return ::read(fd, buffer, sizeof(buffer)) > 0;
  }
  bool handle_output() override {
    ++outputs;
    return on_output ? on_output() : true;
  }
  void disconnect() override { ++disconnects; }

  int fd;
  int inputs = 0, outputs = 0, disconnects = 0;
  std::function<bool()> on_input;
  std::function<bool()> on_output;
};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST(IOLoop, WaitWithoutHandlersReturnsFalse) {
  IOLoop loop;
  EXPECT_FALSE(loop.wait(1000));
  EXPECT_FALSE(loop.wait(0));
}

TEST(IOLoop, IdleHandlerWaitsForTheTimeout) {
  SocketPair pair;
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(pair.near());
  loop->add_handler(handler);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop->wait(50));
  EXPECT_GE(elapsed_ms(start), 49.0);
  EXPECT_EQ(handler->inputs, 0);
  EXPECT_GE(handler->outputs, 1);  // the output pass follows every epoll wait
}

TEST(IOLoop, ReadableDescriptorIsDispatchedToItsHandler) {
  SocketPair a, b;
  auto loop = std::make_shared<IOLoop>();
  auto ha = std::make_shared<CountingHandler>(a.near());
  auto hb = std::make_shared<CountingHandler>(b.near());
  loop->add_handler(ha);
  loop->add_handler(hb);
  ASSERT_EQ(::write(b.far(), "x", 1), 1);
  EXPECT_TRUE(loop->wait(20));
  EXPECT_EQ(ha->inputs, 0);
  EXPECT_EQ(hb->inputs, 1);
  EXPECT_EQ(loop->handler_count(), 2u);
}

TEST(IOLoop, FailedInputDisconnectsAndRemoves) {
  SocketPair pair;
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(pair.near());
  handler->on_input = [] { return false; };
  loop->add_handler(handler);
  ASSERT_EQ(::write(pair.far(), "x", 1), 1);
  EXPECT_FALSE(loop->wait(0));
  EXPECT_EQ(handler->inputs, 1);
  EXPECT_EQ(handler->disconnects, 1);
  EXPECT_EQ(loop->handler_count(), 0u);
  EXPECT_EQ(handler.use_count(), 1);  // the loop let go of it
}

// A peer that wrote and closed at once used to lose its last bytes: the
// hang-up disconnected the handler before any input was read.
TEST(IOLoop, HangUpWithPendingInputIsReadToTheEndFirst) {
  for (size_t turn : {size_t{256}, size_t{2}}) {  // one read, or several cycles of bounded reads
    SocketPair pair;
    auto loop = std::make_shared<IOLoop>();
    auto handler = std::make_shared<CountingHandler>(pair.near());
    std::string received;
    handler->on_input = [&] {
      char buffer[256];
      ssize_t n = ::read(pair.near(), buffer, turn);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
      return n > 0;
    };
    loop->add_handler(handler);
    ASSERT_EQ(::write(pair.far(), "unread", 6), 6);
    pair.close_end(1);
    EXPECT_FALSE(loop->wait(0));
    EXPECT_EQ(received, "unread") << "turn " << turn;
    EXPECT_EQ(handler->disconnects, 1);
    EXPECT_EQ(loop->handler_count(), 0u);
  }
}

TEST(IOLoop, HangUpWithNothingLeftDisconnectsAfterOneInput) {
  SocketPair pair;
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(pair.near());
  handler->on_input = [] { return true; };  // claims success but reads nothing new
  loop->add_handler(handler);
  pair.close_end(1);
  EXPECT_FALSE(loop->wait(0));
  EXPECT_EQ(handler->inputs, 1);
  EXPECT_EQ(handler->disconnects, 1);
}

TEST(IOLoop, ErrorWithoutReadabilityDisconnectsWithoutInput) {
  // The write end of a pipe whose reader is gone reports EPOLLERR only.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(ends[1]);
  loop->add_handler(handler);
  EXPECT_FALSE(loop->wait(0));
  EXPECT_EQ(handler->inputs, 0);
  EXPECT_EQ(handler->disconnects, 1);
  ::close(ends[1]);
}

TEST(IOLoop, HandlerRemovedByAnEarlierEventOfTheSameWaitIsSkipped) {
  SocketPair a, b;
  auto loop = std::make_shared<IOLoop>();
  auto ha = std::make_shared<CountingHandler>(a.near());
  auto hb = std::make_shared<CountingHandler>(b.near());
  // Whichever is served first removes the other, whose event is then ignored.
  char byte;
  ha->on_input = [&] { loop->remove_handler(hb); return ::read(a.near(), &byte, 1) == 1; };
  hb->on_input = [&] { loop->remove_handler(ha); return ::read(b.near(), &byte, 1) == 1; };
  loop->add_handler(ha);
  loop->add_handler(hb);
  ASSERT_EQ(::write(a.far(), "x", 1), 1);
  ASSERT_EQ(::write(b.far(), "x", 1), 1);
  EXPECT_TRUE(loop->wait(20));
  EXPECT_EQ(ha->inputs + hb->inputs, 1);
  EXPECT_EQ(loop->handler_count(), 1u);
  EXPECT_EQ(ha->disconnects + hb->disconnects, 0);
}

TEST(IOLoop, RegistrationErrorsAndNoOps) {
  SocketPair pair;
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(pair.near());
  loop->add_handler(handler);
  try {
    loop->add_handler(handler);
    FAIL() << "second add_handler did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to use epoll (17)");
  }
  EXPECT_EQ(loop->handler_count(), 1u);

  auto bad = std::make_shared<CountingHandler>(-1);
  EXPECT_THROW(loop->add_handler(bad), std::runtime_error);
  EXPECT_EQ(loop->handler_count(), 1u);

  auto stranger = std::make_shared<CountingHandler>(pair.far());
  loop->remove_handler(stranger);  // not registered: nothing happens
  EXPECT_EQ(loop->handler_count(), 1u);
  loop->remove_handler(handler);
  EXPECT_EQ(loop->handler_count(), 0u);
  EXPECT_EQ(handler->disconnects, 0);
}

TEST(IOLoop, PendingOutputIsRetriedEveryMillisecond) {
  // While output is pending the loop must not block for the whole timeout:
  // the handler asks to be retried until its fifth call, then leaves the loop.
  // A readable byte ends the first epoll wait, before which nothing is output.
  SocketPair pair;
  ASSERT_EQ(::write(pair.far(), "x", 1), 1);
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(pair.near());
  handler->on_output = [&] {
    if (handler->outputs == 5) loop->remove_handler(handler);
    return false;
  };
  loop->add_handler(handler);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop->wait(10000));
  EXPECT_LT(elapsed_ms(start), 9000.0);
  EXPECT_EQ(handler->outputs, 5);
  EXPECT_EQ(handler->inputs, 1);  // EPOLLOUT for a registered descriptor is a no-op
}

// Output pending at the end of one wait() used to be retried only after the
// next call's first epoll wait had slept its whole timeout, so a daemon that
// waits in 100 ms slices wrote about ten times a second.
TEST(IOLoop, OutputPendingFromAnEarlierWaitIsRetriedWithinAMillisecond) {
  SocketPair pair;
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(pair.near());
  bool leave = false;
  handler->on_output = [&] {
    if (leave) loop->remove_handler(handler);
    return false;
  };
  loop->add_handler(handler);
  ASSERT_EQ(::write(pair.far(), "x", 1), 1);  // ends the first epoll wait
  EXPECT_TRUE(loop->wait(5));                 // output stays pending
  leave = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop->wait(3000));  // the first output pass removes the handler
  EXPECT_LT(elapsed_ms(start), 1500.0);
}

// A handler whose output waits for room in its socket: the loop sleeps until
// the socket turns writable rather than calling it every millisecond, and
// serves it as soon as the peer makes room.
struct BlockedWriter : CountingHandler {
  explicit BlockedWriter(int fd) : CountingHandler(fd) {}
  bool handle_output() override {
    ++outputs;
    char chunk[4096] = {};
    int wrote = 0;
    while (::write(fd, chunk, sizeof(chunk)) > 0) ++wrote;
    if (outputs > 1 && wrote > 0 && !got_room) {
      got_room = true;
      room_at = std::chrono::steady_clock::now();
    }
    bool blocked = errno == EAGAIN && !got_room;
    set_waiting_for_writable(blocked);
    return !blocked;
  }
  bool got_room = false;
  std::chrono::steady_clock::time_point room_at;
};

TEST(IOLoop, HandlerWaitingForWritabilitySleepsUntilThePeerMakesRoom) {
  SocketPair pair;
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<BlockedWriter>(pair.near());
  loop->add_handler(handler);
  ASSERT_EQ(::write(pair.far(), "x", 1), 1);  // ends the first epoll wait
  EXPECT_TRUE(loop->wait(300));
  // The pass that filled the socket and the one after the timeout: no
  // millisecond retries in between.
  EXPECT_LE(handler->outputs, 3);
  ASSERT_FALSE(handler->got_room);

  int before = handler->outputs;
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    transport_test::drain(pair.far());
  });
  EXPECT_TRUE(loop->wait(1500));
  reader.join();
  ASSERT_TRUE(handler->got_room);
  double woken_after = std::chrono::duration<double, std::milli>(handler->room_at - start).count();
  EXPECT_GE(woken_after, 90.0);
  EXPECT_LT(woken_after, 1000.0);  // by writability, not by the timeout
  EXPECT_LE(handler->outputs - before, 3);
}

TEST(IOLoop, OutputPassToleratesHandlersChangingTheMap) {
  SocketPair a, b, c;
  auto loop = std::make_shared<IOLoop>();
  auto first = std::make_shared<CountingHandler>(std::min(a.near(), b.near()));
  auto second = std::make_shared<CountingHandler>(std::max(a.near(), b.near()));
  auto added = std::make_shared<CountingHandler>(c.near());
  first->on_output = [&] {
    if (first->outputs == 1) {
      loop->remove_handler(second);
      loop->add_handler(added);
    }
    return true;
  };
  loop->add_handler(first);
  loop->add_handler(second);
  ASSERT_EQ(::write(a.far(), "x", 1), 1);  // ends the first epoll wait at once
  ASSERT_EQ(::write(b.far(), "x", 1), 1);
  ASSERT_EQ(::write(c.far(), "x", 1), 1);  // readable as soon as it is registered
  EXPECT_TRUE(loop->wait(30));
  EXPECT_EQ(second->outputs, 0);  // removed before its turn in the first pass
  EXPECT_EQ(added->inputs, 1);
  EXPECT_GE(added->outputs, 1);
  EXPECT_EQ(loop->handler_count(), 2u);
}

TEST(IOLoop, HandlerExceptionLeavesWaitAndKeepsTheHandler) {
  SocketPair pair;
  auto loop = std::make_shared<IOLoop>();
  auto handler = std::make_shared<CountingHandler>(pair.near());
  handler->on_input = []() -> bool { throw std::logic_error("boom"); };
  loop->add_handler(handler);
  ASSERT_EQ(::write(pair.far(), "x", 1), 1);
  EXPECT_THROW(loop->wait(0), std::logic_error);
  EXPECT_EQ(loop->handler_count(), 1u);
  EXPECT_EQ(handler->disconnects, 0);
}

TEST(DefaultLoop, IsCreatedOnceAndServesTheFreeWait) {
  auto first = kelvra::default_loop();
  EXPECT_EQ(kelvra::default_loop(), first);
  EXPECT_EQ(kelvra::loop, first);
  EXPECT_FALSE(kelvra::wait(10));
}

struct RecordingObserver : IOBaseObserver {
  RecordingObserver(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void on_output(std::shared_ptr<IOBase> handler) override {
    log.push_back(name);
    seen = handler.get();  // not owning: the handler owns its observers
    if (action) action();
  }
  std::vector<std::string>& log;
  std::string name;
  IOBase* seen = nullptr;
  std::function<void()> action;
};

TEST(IOBaseObservers, RegistrationAndNotificationOrder) {
  std::vector<std::string> log;
  auto handler = std::make_shared<CountingHandler>(-1);
  auto a = std::make_shared<RecordingObserver>(log, "a");
  auto b = std::make_shared<RecordingObserver>(log, "b");
  auto c = std::make_shared<RecordingObserver>(log, "c");
  EXPECT_TRUE(handler->observe(b));
  EXPECT_FALSE(handler->observe(b));
  EXPECT_TRUE(handler->observe(a));
  EXPECT_TRUE(handler->observe(c));
  EXPECT_FALSE(handler->unobserve(std::make_shared<RecordingObserver>(log, "never")));
  handler->notify_output();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(a->seen, handler.get());

  log.clear();
  EXPECT_TRUE(handler->unobserve(a));
  EXPECT_FALSE(handler->unobserve(a));
  handler->notify_output();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c"}));
}

TEST(IOBaseObservers, ObserverMayUnobserveDuringNotification) {
  std::vector<std::string> log;
  auto handler = std::make_shared<CountingHandler>(-1);
  auto a = std::make_shared<RecordingObserver>(log, "a");
  auto b = std::make_shared<RecordingObserver>(log, "b");
  a->action = [&] { handler->unobserve(a); handler->observe(std::make_shared<RecordingObserver>(log, "late")); };
  handler->observe(a);
  handler->observe(b);
  handler->notify_output();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  log.clear();
  handler->notify_output();
  EXPECT_EQ(log, (std::vector<std::string>{"b", "late"}));
}

TEST(IOBaseObservers, HandlerNotOwnedBySharedPointer) {
  std::vector<std::string> log;
  CountingHandler handler(-1);
  handler.notify_output();  // no observers: nothing happens, nothing throws
  handler.observe(std::make_shared<RecordingObserver>(log, "a"));
  EXPECT_THROW(handler.notify_output(), std::bad_weak_ptr);
  EXPECT_TRUE(log.empty());
}

}  // namespace
