// Random and truncated bytes fed to every decoder: the only acceptable
// outcomes are a value, EndOfBufferException or std::length_error.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelvra/codec.h"
#include "kelvra/dictionary.h"

using namespace kelvra;

namespace {

std::shared_ptr<Message> message_of(const std::vector<unsigned char>& bytes) {
  auto m = std::make_shared<BufferedMessage>(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(m->get_buffer(), bytes.data(), bytes.size());
  return m;
}

// Runs decode and reports which of the allowed outcomes it had; any other
// exception fails the test, a crash fails the binary.
enum Outcome { VALUE, END, LENGTH };

template <typename F>
Outcome outcome_of(F decode) {
  try {
    decode();
    return VALUE;
  } catch (const EndOfBufferException&) {
    return END;
  } catch (const std::length_error&) {
    return LENGTH;
  }
}

// Valid encodings to truncate and corrupt, so that inputs get past the first
// length check often instead of failing at once as pure noise would.
std::vector<std::vector<unsigned char>> seeds() {
  std::vector<std::vector<unsigned char>> out;
  auto take = [&](const std::shared_ptr<Message>& m) {
    std::vector<unsigned char> b(m->get_length());
    m->copy_data(0, b.data(), b.size());
    out.push_back(b);
  };
  Dictionary d;
  d.set<int>("code", 5);
  d.set<std::string>("name", "camera/left");
  d.set<bool>("ok", true);
  take(Message::pack(d));
  take(Message::pack(Header("source", Header::TimePoint(std::chrono::nanoseconds(123456789)))));
  MessageWriter w;
  w.write_short(1);
  w.write_string("abc");
  w.write_double(2.5);
  w.write_long(-1);
  take(w.clone_data());
  return out;
}

// Random typed reads until the data ends. A failed read leaves the position
// where it was, except read_string, which has consumed its length prefix.
void read_everything(const std::shared_ptr<Message>& m, std::mt19937& rng) {
  MessageReader r(m);
  while (r.get_remaining() > 0) {
    size_t before = r.get_position();
    unsigned op = rng() % 9;
    Outcome o = outcome_of([&] {
      switch (op) {
        case 0: r.read_short(); break;
        case 1: r.read_integer(); break;
        case 2: r.read_bool(); break;
        case 3: r.read_long(); break;
        case 4: r.read_char(); break;
        case 5: r.read_float(); break;
        case 6: r.read_double(); break;
        case 7: r.read_string(); break;
        case 8: read_timestamp(r); break;
      }
    });
    ASSERT_LE(r.get_position(), r.get_length());
    if (o == VALUE) continue;
    size_t expected = op == 7 && r.get_length() - before >= 4 ? before + 4 : before;
    ASSERT_EQ(r.get_position(), expected) << "op " << op;
    if (expected == before) return;  // nothing more of that kind fits; stop here
  }
}

}  // namespace

TEST(Robustness, RandomAndTruncatedBytesOnlyThrowTheDocumentedErrors) {
  std::mt19937 rng(20240611);
  const auto valid = seeds();
  int outcomes[3] = {0, 0, 0};
  for (int round = 0; round < 4000; ++round) {
    std::vector<unsigned char> bytes;
    switch (round % 3) {
      case 0: {  // noise of a random length
        bytes.resize(rng() % 48);
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        break;
      }
      case 1: {  // a valid encoding cut short
        bytes = valid[rng() % valid.size()];
        bytes.resize(rng() % (bytes.size() + 1));
        break;
      }
      case 2: {  // a valid encoding with a few bytes flipped
        bytes = valid[rng() % valid.size()];
        for (int flips = 1 + rng() % 3; flips > 0; --flips) bytes[rng() % bytes.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
        break;
      }
    }
    auto m = message_of(bytes);
    ++outcomes[outcome_of([&] { Message::unpack<Dictionary>(m); })];
    ++outcomes[outcome_of([&] { Message::unpack<Header>(m); })];
    read_everything(m, rng);
    if (HasFatalFailure()) return;
  }
  // All three outcomes must actually have been reached, or the inputs missed
  // the paths this test is for.
  EXPECT_GT(outcomes[VALUE], 0);
  EXPECT_GT(outcomes[END], 0);
  EXPECT_GT(outcomes[LENGTH], 0);
}
