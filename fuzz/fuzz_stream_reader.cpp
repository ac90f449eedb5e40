// StreamReader against arbitrary bytes split arbitrarily across reads.
//
// The input is a script: write raw bytes, write a well-formed frame (small, or
// large enough to take the reader's direct-read path) in pieces, or drain the
// reader as the loop would. A plain parser of the same byte stream is the
// oracle: every message, the byte count and the error code must match it.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "kelvra/stream.h"

namespace {

using kelvra_fuzz::Bytes;


// The frame format, parsed from everything written so far.
class Oracle {
 public:
  enum Outcome { NEED_MORE, MESSAGE, FAILED };

  void append(const unsigned char* data, size_t n) { stream.insert(stream.end(), data, data + n); }

  // The next event at the current position; MESSAGE fills payload. A bad
  // length is only noticed once a byte after the header has arrived.
  Outcome next(Bytes& payload, int& error) {
    size_t left = stream.size() - position;
    if (left == 0) return NEED_MORE;
    if (stream[position] != kelvra::FRAME_MARKER) {
      error = -5;
      return FAILED;
    }
    if (left < kelvra::FRAME_HEADER_SIZE) return NEED_MORE;
    size_t length = 0;
    for (size_t i = 1; i < kelvra::FRAME_HEADER_SIZE; ++i) length = length << 8 | stream[position + i];
    if (left == kelvra::FRAME_HEADER_SIZE) return NEED_MORE;
    if (length == 0 || length > kelvra::MAX_FRAME_PAYLOAD) {
      error = -1;
      return FAILED;
    }
    if (left < kelvra::FRAME_HEADER_SIZE + length) return NEED_MORE;
    const unsigned char* start = stream.data() + position + kelvra::FRAME_HEADER_SIZE;
    payload.assign(start, start + length);
    position += kelvra::FRAME_HEADER_SIZE + length;
    return MESSAGE;
  }

 private:
  Bytes stream;
  size_t position = 0;
};

class Harness {
 public:
  Harness() {
    int pair[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == 0);
    reader_fd = pair[0];
    writer_fd = pair[1];
    reader = new kelvra::StreamReader(reader_fd);
  }
  ~Harness() {
    delete reader;
    close(reader_fd);
    if (writer_fd >= 0) close(writer_fd);
  }

  bool failed() const { return error != 0; }

  // Writes bytes, draining the reader whenever the socket is full.
  void write_bytes(const unsigned char* data, size_t n) {
    while (n > 0 && !failed()) {
      ssize_t sent = write(writer_fd, data, n);
      if (sent < 0) {
        FUZZ_CHECK(errno == EAGAIN);
        drain();
        continue;
      }
      oracle_pending.insert(oracle_pending.end(), data, data + sent);
      data += sent;
      n -= static_cast<size_t>(sent);
    }
  }

  // Calls read_message until it returns nothing, as the loop does on a
  // readable socket, and compares every outcome with the oracle.
  void drain() {
    if (failed()) return;
    oracle.append(oracle_pending.data(), oracle_pending.size());
    oracle_pending.clear();
    for (;;) {
      auto message = reader->read_message();
      Bytes expected;
      int expected_error = 0;
      if (message) {
        FUZZ_CHECK(oracle.next(expected, expected_error) == Oracle::MESSAGE);
        FUZZ_CHECK(message->get_length() == expected.size());
        Bytes got(expected.size());
        FUZZ_CHECK(message->copy_data(0, got.data(), got.size()) == got.size());
        FUZZ_CHECK(got == expected);
        delivered += expected.size();
        FUZZ_CHECK(reader->get_read_data() == delivered);
        continue;
      }
      error = reader->get_error();
      if (error == -2) {
        // End of stream: no complete frame or detectable fault may be left.
        FUZZ_CHECK(closed);
        Oracle::Outcome outcome = oracle.next(expected, expected_error);
        FUZZ_CHECK(outcome == Oracle::NEED_MORE);
        return;
      }
      Oracle::Outcome outcome = oracle.next(expected, expected_error);
      if (error == 0) {
        FUZZ_CHECK(outcome == Oracle::NEED_MORE);
      } else {
        FUZZ_CHECK(outcome == Oracle::FAILED);
        FUZZ_CHECK(error == expected_error);
      }
      return;
    }
  }

  void close_writer() {
    drain();
    if (failed()) return;
    close(writer_fd);
    writer_fd = -1;
    closed = true;
    drain();
    // Every fault was visible before the close, so only the end is left.
    FUZZ_CHECK(error == -2);
  }

 private:
  int reader_fd;
  int writer_fd;
  kelvra::StreamReader* reader;
  Oracle oracle;
  Bytes oracle_pending;
  size_t delivered = 0;
  int error = 0;
  bool closed = false;
};

Bytes header(size_t length) {
  return {kelvra::FRAME_MARKER, static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

// Writes frame as a first piece of first bytes, then pieces of piece bytes.
void write_in_pieces(Harness& harness, const Bytes& frame, size_t first, size_t piece, bool drain_between) {
  for (size_t at = 0; at < frame.size() && !harness.failed();) {
    size_t want = at == 0 ? first : piece;
    size_t n = frame.size() - at < want ? frame.size() - at : want;
    harness.write_bytes(frame.data() + at, n);
    if (drain_between) harness.drain();
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Harness harness;
  int large_frames = 0;
  while (input.remaining_bytes() > 0 && !harness.failed()) {
    int op = input.ConsumeIntegralInRange<int>(0, 3);
    // Two large frames reach every path they have; more only cost time.
    if (op == 2 && ++large_frames > 2) op = 1;
    switch (op) {
      case 0: {  // raw bytes, whatever they are
        Bytes raw = input.ConsumeBytes<unsigned char>(input.ConsumeIntegralInRange<size_t>(1, 64));
        harness.write_bytes(raw.data(), raw.size());
        break;
      }
      case 1: {  // a small well-formed frame with fuzzed payload
        size_t length = input.ConsumeIntegralInRange<size_t>(1, 300);
        Bytes frame = header(length);
        Bytes body = input.ConsumeBytes<unsigned char>(length);
        body.resize(length, 0xA5);
        frame.insert(frame.end(), body.begin(), body.end());
        size_t first = input.ConsumeIntegralInRange<size_t>(1, frame.size());
        size_t piece = input.ConsumeIntegralInRange<size_t>(1, frame.size());
        write_in_pieces(harness, frame, first, piece, input.ConsumeBool());
        break;
      }
      case 2: {  // a large frame, around the direct-read threshold and the length limit
        static const size_t lengths[] = {32767, 32768, 32769, 262144, kelvra::MAX_FRAME_PAYLOAD,
                                         kelvra::MAX_FRAME_PAYLOAD + 1};
        size_t length = lengths[input.ConsumeIntegralInRange<size_t>(0, 5)];
        Bytes frame = header(length);
        unsigned char seed = input.ConsumeIntegral<unsigned char>();
        frame.reserve(frame.size() + length);
        for (size_t i = 0; i < length; ++i) frame.push_back(static_cast<unsigned char>(seed + i * 7 + (i >> 9)));
        // The header may be split anywhere; the payload goes in pieces large
        // enough that a megabyte stays a few hundred reads.
        size_t first = input.ConsumeIntegralInRange<size_t>(1, 2 * kelvra::FRAME_HEADER_SIZE);
        size_t piece = input.ConsumeIntegralInRange<size_t>(4096, 400000);
        write_in_pieces(harness, frame, first, piece, input.ConsumeBool());
        break;
      }
      default:
        harness.drain();
        break;
    }
  }
  if (!harness.failed()) harness.close_writer();
  return 0;
}
