// The client side under threads: an endpoint destroyed while the loop thread
// runs its callback, observers told with no lock held, sends from another
// thread waking the loop, publishing from several threads at once, and a
// disconnect while the loop reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "kelvra/publisher.h"
#include "kelvra/subscriber.h"

using kelvra::Message;
using kelvra::Subscriber;
using kelvra_test::Bytes;
using kelvra_test::FakeDaemon;
using kelvra_test::PayloadBuilder;
using kelvra_test::pump;

namespace {

using std::chrono::milliseconds;

// A client whose lookup of "frames" was answered with channel 3.
struct Resolved {
  template <typename MakeEndpoint>
  explicit Resolved(MakeEndpoint make) {
    client = daemon.connect_client();
    make(client);
    daemon.reply_lookup(daemon.read_command()->get<int>("key", -1), 3);
    pump(*client);
  }
  FakeDaemon daemon;
  std::shared_ptr<kelvra::Client> client;
};

Bytes whole(const Bytes& body) { return PayloadBuilder().i32(-1).raw(body).bytes(); }

struct CallingObserver : kelvra::IOBaseObserver {
  void on_output(std::shared_ptr<kelvra::IOBase>) override {
    if (action) action();
  }
  std::function<void()> action;
};

}  // namespace

// The loop thread is inside the subscriber's callback while another thread
// drops the subscriber: destruction waits for the callback to end.
TEST(ClientThreads, SubscriberDestroyedWhileItsCallbackRunsWaitsForIt) {
  std::shared_ptr<Subscriber> subscriber;
  std::atomic<bool> entered{false}, finished{false};
  Resolved setup([&](std::shared_ptr<kelvra::Client> client) {
    subscriber = std::make_shared<Subscriber>(client, "frames", "", kelvra::create_data_callback([&](std::shared_ptr<Message>) {
      entered = true;
      std::this_thread::sleep_for(milliseconds(200));
      finished = true;
    }), 10);
  });
  setup.daemon.send_packet(3, whole({1, 2, 3}));
  std::thread loop_thread([&] { pump(*setup.client); });
  while (!entered) std::this_thread::yield();
  subscriber.reset();
  EXPECT_TRUE(finished);
  loop_thread.join();
}

TEST(ClientThreads, SubscriberDroppedFromItsOwnCallbackDoesNotWaitForItself) {
  std::shared_ptr<Subscriber> subscriber;
  int calls = 0;
  Resolved setup([&](std::shared_ptr<kelvra::Client> client) {
    subscriber = std::make_shared<Subscriber>(client, "frames", "", kelvra::create_data_callback([&](std::shared_ptr<Message>) {
      ++calls;
      subscriber.reset();
    }), 10);
  });
  setup.daemon.send_packet(3, whole({1}));
  setup.daemon.send_packet(3, whole({2}));
  auto done = std::async(std::launch::async, [&] { pump(*setup.client); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(calls, 1);
}

// An observer that needs another thread to take the client's lock (as a
// Python observer needs the interpreter lock that thread holds) must not be
// told while this thread still holds that lock, however deep the nesting.
TEST(ClientThreads, ObserversAreToldWithNoClientLockHeld) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  auto observer = std::make_shared<CallingObserver>();
  std::atomic<bool> inside{false};
  // Kept until the end: with the lock still held, waiting for one would hang.
  std::vector<std::future<void>> others;
  observer->action = [&] {
    if (inside) return;  // the other thread's own send is told as well
    inside = true;
    others.push_back(std::async(std::launch::async, [&] {
      client->send(7, kelvra_test::message_of({1}), nullptr, 0);
    }));
    EXPECT_EQ(others.back().wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "observer told while the client's lock was held";
    inside = false;
  };
  client->observe(observer);
  // subscribe > send_command > send, and lookup_channel > send_command > send
  client->subscribe(5, kelvra::create_data_callback([](std::shared_ptr<Message>) {}));
  client->lookup_channel("x", "", [](std::shared_ptr<kelvra::Dictionary>) {}, true);
  EXPECT_EQ(others.size(), 2u);
  client->unobserve(observer);
}

// A send from another thread while the loop sleeps: what the socket does not
// take at once must not wait for the end of the loop's timeout.
TEST(ClientThreads, SendFromAnotherThreadWakesTheSleepingLoop) {
  FakeDaemon daemon;
  auto client = daemon.connect_client();
  auto loop = std::make_shared<kelvra::IOLoop>();
  loop->add_handler(client);
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  struct Stopper : kelvra::IOBase {
    explicit Stopper(int fd) : fd(fd) {}
    int get_file_descriptor() override { return fd; }
    bool handle_input() override { return false; }
    bool handle_output() override { return true; }
    void disconnect() override {}
    int fd;
  };
  loop->add_handler(std::make_shared<Stopper>(stop[0]));
  std::atomic<bool> returned{false};
  std::thread loop_thread([&] {
    loop->wait(20000);
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));  // asleep in epoll by now
  const size_t size = 8 << 20;
  client->send(9, kelvra_test::message_of(Bytes(size, 5)), nullptr, 0);
  kelvra_test::Packet packet = daemon.read_packet();  // fails after 2 s without data
  EXPECT_EQ(packet.payload.size(), size);
  EXPECT_FALSE(returned);
  loop->remove_handler(client);
  ASSERT_EQ(::write(stop[1], "x", 1), 1);  // its handler fails: no handler left
  loop_thread.join();
  close(stop[0]);
  close(stop[1]);
}

TEST(ClientThreads, InFlightLimitHoldsUnderConcurrentPublishers) {
  std::shared_ptr<kelvra::Publisher> publisher;
  Resolved setup([&](std::shared_ptr<kelvra::Client> client) {
    publisher = std::make_shared<kelvra::Publisher>(client, "frames", "", 3, 1024);
  });
  // A large frame in progress fills the socket, so nothing completes meanwhile.
  setup.client->send(9, kelvra_test::message_of(Bytes(4 << 20)), nullptr, 0);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        kelvra::MessageWriter writer;
        writer.write_integer(i);
        if (publisher->send_message(writer)) ++accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(publisher->get_in_flight(), 3);
}

TEST(ClientThreads, DisconnectFromAnotherThreadWhileTheLoopReads) {
  std::shared_ptr<Subscriber> subscriber;
  std::atomic<int> delivered{0};
  Resolved setup([&](std::shared_ptr<kelvra::Client> client) {
    subscriber = std::make_shared<Subscriber>(client, "frames", "",
        kelvra::create_data_callback([&](std::shared_ptr<Message>) { ++delivered; }), 10);
  });
  auto loop = std::make_shared<kelvra::IOLoop>();
  loop->add_handler(setup.client);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    Bytes payload = whole(Bytes(512, 1));
    Bytes frame = {0x0F, 0, 0, static_cast<unsigned char>((payload.size() + 4) >> 8),
                   static_cast<unsigned char>(payload.size() + 4), 3, 0, 0, 0};
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Ends when the test stops it or the client's socket is gone.
    while (!stop && ::send(setup.daemon.peer, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::thread loop_thread([&] {
    while (loop->wait(5)) {
    }
  });
  while (delivered < 100) std::this_thread::sleep_for(milliseconds(1));
  setup.client->disconnect();
  loop->remove_handler(setup.client);  // no handler left: the loop thread's wait returns false
  loop_thread.join();
  stop = true;
  feeder.join();
  EXPECT_FALSE(setup.client->is_connected());
  EXPECT_EQ(loop->handler_count(), 0u);
}
