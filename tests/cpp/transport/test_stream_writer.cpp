// StreamWriter: frame bytes, send order and drop rule, callbacks, partial
// sends resumed at the exact byte, and failures.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelvra/stream.h"
#include "transport/socket_pair.h"

using kelvra::Message;
using kelvra::StreamWriter;
using transport_test::drain;
using transport_test::frame;
using transport_test::SocketPair;

// A socket whose capacity the test sets: sendmsg() on throttled_fd takes at
// most per_call bytes per call and at most budget bytes in total, then reports
// EAGAIN, so a frame can be cut at any byte. Other descriptors pass through.
namespace {
int throttled_fd = -1;
size_t per_call = SIZE_MAX;
size_t budget = SIZE_MAX;
}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  msghdr limited = *message;
  std::vector<iovec> parts;
  if (fd == throttled_fd) {
    if (budget == 0) {
      errno = EAGAIN;
      return -1;
    }
    size_t left = std::min(per_call, budget);
    for (size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
      iovec part = message->msg_iov[i];
      part.iov_len = std::min(part.iov_len, left);
      left -= part.iov_len;
      parts.push_back(part);
    }
    limited.msg_iov = parts.data();
    limited.msg_iovlen = parts.size();
  }
  ssize_t result = syscall(SYS_sendmsg, fd, &limited, flags);
  if (fd == throttled_fd && result > 0) budget -= static_cast<size_t>(result);
  return result;
}

namespace {

std::shared_ptr<Message> make_message(const std::string& bytes) {
  auto message = std::make_shared<kelvra::BufferedMessage>(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(message->get_buffer(), bytes.data(), bytes.size());
  return message;
}

// A message type the writer knows nothing about: it can only copy from it.
class GeneratedMessage : public Message {
 public:
  explicit GeneratedMessage(std::string bytes) : bytes(std::move(bytes)) {}
  size_t get_length() const override { return bytes.size(); }
  size_t copy_data(size_t position, unsigned char* destination, size_t length) const override {
    if (position >= bytes.size()) return 0;
    size_t n = std::min(length, bytes.size() - position);
    std::memcpy(destination, bytes.data() + position, n);
    return n;
  }

 private:
  std::string bytes;
};

// The same bytes as a composite: random cuts, each part a buffered message, a
// view into a larger one, a generated one or a nested composite, so that
// blocks sent in place and copied pieces alternate within one frame.
std::shared_ptr<Message> make_composite(const std::string& bytes, std::mt19937& random, int depth = 0) {
  std::vector<std::shared_ptr<kelvra::Buffer>> parts;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min(bytes.size() - at, random() % 2 ? 1 + random() % 16 : 1 + random() % 5000);
    std::string part = bytes.substr(at, n);
    switch (random() % 4) {
      case 0:
        parts.push_back(make_message(part));
        break;
      case 1:
        parts.push_back(std::make_shared<kelvra::OffsetBufferMessage>(make_message("junk" + part), 4));
        break;
      case 2:
        parts.push_back(std::make_shared<GeneratedMessage>(part));
        break;
      default:
        parts.push_back(depth < 2 ? make_composite(part, random, depth + 1) : make_message(part));
        break;
    }
    at += n;
  }
  return std::make_shared<kelvra::MultiBufferMessage>(std::move(parts));
}

std::string pattern(size_t length, unsigned seed) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + " ";
  return out;
}

// Records every callback as name:status in call order.
struct CallbackLog {
  std::vector<std::string> calls;
  kelvra::SendCallback make(const std::string& name) {
    return [this, name](std::shared_ptr<Message>, int status) {
      calls.push_back(name + ":" + std::to_string(status));
    };
  }
};

class WriterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    throttled_fd = -1;
    per_call = SIZE_MAX;
    budget = SIZE_MAX;
  }
  void throttle(size_t bytes, size_t per_call_limit = SIZE_MAX) {
    throttled_fd = pair.near();
    budget = bytes;
    per_call = per_call_limit;
  }
  SocketPair pair;
  CallbackLog log;
};

TEST_F(WriterTest, FrameHeaderIsMarkerAndBigEndianLength) {
  const std::string payload300 = pattern(300, 1);
  struct Case {
    std::string payload;
    std::string expected;
  };
  for (const Case& c : {Case{"abc", std::string("\x0f\x00\x00\x00\x03" "abc", 8)},
                        Case{payload300, std::string("\x0f\x00\x00\x01\x2c", 5) + payload300},
                        Case{"", std::string("\x0f\x00\x00\x00\x00", 5)}}) {
    StreamWriter writer(pair.near(), 10);
    EXPECT_TRUE(writer.add_message(make_message(c.payload), 0, log.make("m")));
    EXPECT_EQ(drain(pair.far()), c.expected);
    EXPECT_EQ(writer.get_written_data(), c.expected.size());
  }
  // The idle writer sent at once: every callback ran inside add_message.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"m:0", "m:0", "m:0"}));
}

TEST_F(WriterTest, QueueMessageWaitsForWriteMessages) {
  StreamWriter writer(pair.near(), 10);
  EXPECT_TRUE(writer.queue_message(make_message("one"), 0, log.make("one")));
  EXPECT_TRUE(writer.queue_message(make_message("two"), 0, log.make("two")));
  EXPECT_EQ(writer.get_queue_size(), 1);  // "one" is current, as with add_message
  EXPECT_FALSE(writer.is_idle());
  EXPECT_EQ(drain(pair.far()), "");
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(writer.write_messages());
  EXPECT_EQ(drain(pair.far()), frame("one") + frame("two"));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"one:0", "two:0"}));
  EXPECT_TRUE(writer.is_idle());
}

TEST_F(WriterTest, BlockedWriterSendsByPriorityThenArrival) {
  StreamWriter writer(pair.near(), 10);
  throttle(0);
  writer.add_message(make_message("busy"), 0, log.make("busy"));
  EXPECT_EQ(writer.get_queue_size(), 0);
  int priorities[] = {5, 1, 5, 0};
  std::string names[] = {"5a", "1", "5b", "0"};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(writer.add_message(make_message(names[i]), priorities[i], log.make(names[i])));
  EXPECT_EQ(writer.get_queue_size(), 4);
  EXPECT_FALSE(writer.write_messages());
  EXPECT_EQ(writer.get_error(), 0);
  throttle(SIZE_MAX);
  EXPECT_TRUE(writer.write_messages());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"busy:0", "0:0", "1:0", "5a:0", "5b:0"}));
  EXPECT_EQ(drain(pair.far()), frame("busy") + frame("0") + frame("1") + frame("5a") + frame("5b"));
}

TEST_F(WriterTest, FullQueueDropsLeastUrgentLatest) {
  StreamWriter writer(pair.near(), 2);
  throttle(0);
  writer.add_message(make_message("busy"), 0, log.make("busy"));
  EXPECT_TRUE(writer.add_message(make_message("m1"), 3, log.make("m1")));
  EXPECT_TRUE(writer.add_message(make_message("m2"), 3, log.make("m2")));
  EXPECT_FALSE(writer.add_message(make_message(pattern(100, 3)), 3, log.make("m3")));
  EXPECT_EQ(writer.get_dropped_data(), 100u);
  EXPECT_FALSE(writer.add_message(make_message("m4"), 1, log.make("m4")));  // queued, m2 dropped
  EXPECT_EQ(writer.get_dropped_data(), 102u);
  EXPECT_EQ(writer.get_queue_size(), 2);
  EXPECT_EQ(writer.get_queue_limit(), 2);
  throttle(SIZE_MAX);
  EXPECT_TRUE(writer.write_messages());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"m3:1", "m2:1", "busy:0", "m4:0", "m1:0"}));
  EXPECT_EQ(writer.get_written_data(), 3 * 5 + 4 + 2 + 2u);
}

TEST_F(WriterTest, ByteBudgetDropsLeastUrgentLikeTheCountLimit) {
  StreamWriter writer(pair.near(), 100);
  writer.set_byte_limit(10);
  throttle(0);
  writer.add_message(make_message(pattern(50, 1)), 0, log.make("busy"));  // in progress: not counted
  EXPECT_TRUE(writer.add_message(make_message("aaaa"), 3, log.make("a")));
  EXPECT_TRUE(writer.add_message(make_message("bbbb"), 3, log.make("b")));
  EXPECT_FALSE(writer.add_message(make_message("cccc"), 3, log.make("c")));  // newest among equals
  EXPECT_EQ(writer.get_queued_bytes(), 8u);
  EXPECT_FALSE(writer.add_message(make_message("dddddd"), 1, log.make("d")));  // b makes room
  EXPECT_EQ(writer.get_queued_bytes(), 10u);
  EXPECT_FALSE(writer.add_message(make_message(pattern(11, 2)), 0, log.make("big")));  // d and a go, then big
  EXPECT_EQ(writer.get_dropped_data(), 4 + 4 + 6 + 4 + 11u);
  throttle(SIZE_MAX);
  EXPECT_TRUE(writer.write_messages());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"c:1", "b:1", "a:1", "d:1", "big:1", "busy:0"}));
  EXPECT_EQ(writer.get_queued_bytes(), 0u);
}

// Frames taken into the transfer buffer for a batch that the socket refuses
// must be back in the queue when write_messages returns: a more urgent message
// still overtakes them and a full queue still drops among them.
TEST_F(WriterTest, RefusedBatchFramesStayQueued) {
  StreamWriter writer(pair.near(), 3);
  throttle(8);  // the header and 3 bytes of A
  writer.queue_message(make_message("AAAAAAAAAA"), 5, log.make("A"));
  for (const char* name : {"B", "C", "D"}) writer.queue_message(make_message(name), 5, log.make(name));
  EXPECT_FALSE(writer.write_messages());
  EXPECT_EQ(writer.get_written_data(), 8u);
  EXPECT_EQ(writer.get_queue_size(), 3);
  EXPECT_FALSE(writer.add_message(make_message("E"), 0, log.make("E")));  // drops D
  EXPECT_FALSE(writer.add_message(make_message("F"), 9, log.make("F")));  // drops F
  throttle(SIZE_MAX);
  EXPECT_TRUE(writer.write_messages());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"D:1", "F:1", "A:0", "E:0", "B:0", "C:0"}));
  EXPECT_EQ(drain(pair.far()), frame("AAAAAAAAAA") + frame("E") + frame("B") + frame("C"));
}

// A socket that takes a few bytes per write_messages call, for every cut size
// in a range: the bytes arrive exactly once and in order, each callback runs
// in the call where the socket took its frame's last byte, and between calls
// the queue holds exactly the frames not yet started.
TEST_F(WriterTest, CutsAtEveryByteResumeExactly) {
  const std::vector<size_t> sizes = {3, 0, 300, 1, 5000, 7, 20000, 2, 64, 64, 64, 30000, 9000, 4};
  std::string expected;
  std::vector<size_t> ends;
  for (size_t i = 0; i < sizes.size(); ++i) {
    expected += frame(pattern(sizes[i], static_cast<unsigned>(i)));
    ends.push_back(expected.size());
  }
  std::vector<std::pair<size_t, size_t>> cuts;  // (bytes per call, bytes per send)
  for (size_t k = 1; k <= 24; ++k) cuts.push_back({k, SIZE_MAX});
  for (size_t k : {299, 305, 4096, 5011, 65536}) cuts.push_back({k, SIZE_MAX});
  cuts.push_back({4096, 3});
  cuts.push_back({SIZE_MAX, 7});
  for (auto [per_write, per_send] : cuts) {
    SCOPED_TRACE("bytes per call " + std::to_string(per_write) + ", per send " + std::to_string(per_send));
    StreamWriter writer(pair.near(), 100);
    std::vector<size_t> order;
    std::mt19937 random(static_cast<unsigned>(per_write));
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string payload = pattern(sizes[i], static_cast<unsigned>(i));
      std::shared_ptr<Message> message = i % 3 == 0   ? make_message(payload)
                                         : i % 3 == 1 ? make_composite(payload, random)
                                                      : std::make_shared<GeneratedMessage>(payload);
      writer.queue_message(message, 0,
                           [&order, i](std::shared_ptr<Message>, int status) {
                             EXPECT_EQ(status, 0);
                             order.push_back(i);
                           });
    }
    std::string received;
    bool done = false;
    for (int calls = 0; !done && calls < 1000000; ++calls) {
      throttle(per_write, per_send);
      done = writer.write_messages();
      ASSERT_EQ(writer.get_error(), 0);
      received += drain(pair.far());
      size_t written = writer.get_written_data();
      ASSERT_EQ(received.size(), written);
      size_t complete = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
      ASSERT_EQ(order.size(), complete);
      ASSERT_EQ(done, complete == sizes.size());
      if (!done) ASSERT_EQ(writer.get_queue_size(), static_cast<int>(sizes.size() - complete - 1));
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(received, expected);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(writer.is_idle());
  }
}

// Random priorities, a small queue and a socket that takes a random number of
// bytes now and then, against a reference: one min-max queue of the same limit
// from which a frame leaves when it starts, and a frame that completes only
// when its last byte has been taken.
TEST_F(WriterTest, RandomTrafficMatchesTheQueueModel) {
  struct Entry {
    int priority;
    long sequence;
  };
  using Model = kelvra::bounded_priority_queue<Entry, std::vector<Entry>, bool (*)(const Entry&, const Entry&)>;
  auto less = [](const Entry& a, const Entry& b) {
    return a.priority < b.priority || (a.priority == b.priority && a.sequence < b.sequence);
  };
  std::mt19937 random(77);
  for (int round = 0; round < 40; ++round) {
    drain(pair.far());
    const size_t limit = 1 + random() % 12;
    const int priorities = 1 + static_cast<int>(random() % 4);
    StreamWriter writer(pair.near(), limit);
    Model model(limit, less);
    std::vector<std::string> expected_calls, calls;
    std::vector<size_t> sizes;
    long current = -1;      // sequence of the frame in progress in the model
    size_t remaining = 0;   // its bytes not yet taken
    size_t expected_dropped = 0;
    auto start_next = [&] {
      if (current < 0 && !model.empty()) {
        current = model.pop().sequence;
        remaining = sizes[current] + 5;
      }
    };
    for (int step = 0; step < 300; ++step) {
      if (random() % 3 != 0) {
        long sequence = static_cast<long>(sizes.size());
        sizes.push_back(random() % 4 == 0 ? random() % 3000 : random() % 40);
        int priority = static_cast<int>(random() % priorities);
        throttle(0);
        std::string payload = pattern(sizes.back(), 1);
        std::shared_ptr<Message> message = random() % 2 ? make_message(payload) : make_composite(payload, random);
        bool kept = writer.add_message(message, priority,
                                       [&calls, sequence](std::shared_ptr<Message>, int status) {
                                         calls.push_back(std::to_string(sequence) + ":" + std::to_string(status));
                                       });
        Entry dropped{};
        bool model_kept = true;
        if (current < 0 && model.empty()) {
          current = sequence;
          remaining = sizes[sequence] + 5;
        } else if (model.push(Entry{priority, sequence}, dropped)) {
          model_kept = false;
          expected_dropped += sizes[dropped.sequence];
          expected_calls.push_back(std::to_string(dropped.sequence) + ":1");
        }
        ASSERT_EQ(kept, model_kept);
      } else {
        // At most 64 sends per call, so the real socket never fills up.
        bool small = random() % 2;
        size_t take = small ? random() % 64 : random() % 20000;
        throttle(take, small ? 1 + random() % 8 : 500 + random() % 5000);
        writer.write_messages();
        for (;;) {
          start_next();
          if (current < 0 || take < remaining) break;
          take -= remaining;
          expected_calls.push_back(std::to_string(current) + ":0");
          current = -1;
        }
        if (current >= 0) remaining -= take;
        drain(pair.far());
      }
      ASSERT_EQ(join(calls), join(expected_calls)) << "round " << round << " step " << step;
      ASSERT_EQ(writer.get_queue_size(), static_cast<int>(model.size()));
      ASSERT_EQ(writer.get_dropped_data(), expected_dropped);
    }
  }
}

TEST_F(WriterTest, PayloadsLargerThanTheTransferBuffer) {
  // The writer itself does not limit the length. A payload beyond the 2 MiB
  // transfer buffer goes out in place, through several refills of copies, or
  // mixed, depending on how the message holds its bytes.
  const std::string big = pattern(kelvra::TRANSFER_BUFFER_SIZE + 777777, 9);
  std::mt19937 random(5);
  std::vector<std::shared_ptr<Message>> messages = {
      std::make_shared<GeneratedMessage>(big), make_message(big), make_composite(big, random), make_message("tail")};
  std::string expected;
  StreamWriter writer(pair.near(), 8);
  for (size_t i = 0; i < messages.size(); ++i) {
    expected += frame(i < 3 ? big : "tail");
    writer.queue_message(messages[i], 0, log.make(std::to_string(i)));
  }
  std::string received;
  bool done = false;
  for (int calls = 0; !done && calls < 100000; ++calls) {
    throttle(333333, 100001);
    done = writer.write_messages();
    received += drain(pair.far());
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(log.calls, (std::vector<std::string>{"0:0", "1:0", "2:0", "3:0"}));
}

TEST_F(WriterTest, RealSocketWithSlowPeerDeliversEveryByte) {
  // Real kernel partial sends: tiny buffers and a peer reading 2 bytes at a time.
  SocketPair slow(false);
  int small = 1;
  setsockopt(slow.near(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  setsockopt(slow.far(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::string expected;
  StreamWriter writer(slow.near(), 1000);
  for (unsigned i = 0; i < 40; ++i) {
    std::string payload = pattern(1 + (i * 997) % 3000, i);
    expected += frame(payload);
    writer.queue_message(make_message(payload), 0, log.make(std::to_string(i)));
  }
  std::string received;
  std::thread peer([&] {
    char two[2];
    for (;;) {
      ssize_t n = ::read(slow.far(), two, sizeof(two));
      if (n <= 0) break;
      received.append(two, static_cast<size_t>(n));
    }
  });
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && writer.get_error() == 0 && std::chrono::steady_clock::now() < deadline) {
    done = writer.write_messages();
    pollfd p{slow.near(), POLLOUT, 0};
    if (!done) poll(&p, 1, 100);
  }
  shutdown(slow.near(), SHUT_WR);  // ends the peer's reads once it has everything
  peer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(writer.get_error(), 0);
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(log.calls.size(), 40u);
}

TEST_F(WriterTest, CallbackAddingAMessageQueuesIt) {
  StreamWriter writer(pair.near(), 10);
  bool added_from_callback = false;
  int queue_seen = -1;
  writer.add_message(make_message("first"), 0, [&](std::shared_ptr<Message>, int) {
    added_from_callback = writer.add_message(make_message("second"), 0, log.make("second"));
    queue_seen = writer.get_queue_size();
  });
  EXPECT_TRUE(added_from_callback);
  EXPECT_EQ(queue_seen, 1);  // queued, not started, while the callback ran
  EXPECT_EQ(log.calls, (std::vector<std::string>{"second:0"}));
  EXPECT_EQ(drain(pair.far()), frame("first") + frame("second"));
}

TEST_F(WriterTest, CallbackReceivesTheSameMessage) {
  StreamWriter writer(pair.near(), 10);
  auto message = make_message("x");
  std::shared_ptr<Message> seen;
  writer.add_message(message, 0, [&](std::shared_ptr<Message> m, int) { seen = m; });
  EXPECT_EQ(seen, message);
}

TEST_F(WriterTest, DestroyingTheWriterCallsNoCallback) {
  {
    StreamWriter writer(pair.near(), 10);
    throttle(2);
    writer.add_message(make_message("in progress"), 0, log.make("a"));
    writer.add_message(make_message("queued"), 0, log.make("b"));
  }
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(WriterTest, ClosedPeerFailsWithoutSigpipe) {
  StreamWriter writer(pair.near(), 10);
  pair.close_end(1);
  writer.add_message(make_message("lost"), 0, log.make("lost"));
  EXPECT_FALSE(writer.write_messages());
  EXPECT_EQ(writer.get_error(), -1);
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(WriterTest, NullMessagesAreSkipped) {
  StreamWriter writer(pair.near(), 10);
  throttle(0);
  writer.add_message(make_message("a"), 0, nullptr);
  writer.add_message(nullptr, 0, log.make("null"));
  writer.add_message(make_message("b"), 0, log.make("b"));
  throttle(SIZE_MAX);
  EXPECT_TRUE(writer.write_messages());
  EXPECT_EQ(drain(pair.far()), frame("a") + frame("b"));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"b:0"}));
}

}  // namespace
