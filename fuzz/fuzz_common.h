// Helpers shared by the fuzz targets: a check that aborts (so libFuzzer
// records the input) and builders for the wire format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Checks even when NDEBUG removes assert, printing file, line and condition text before abort. The
// do/while(0) wrapper makes it a single statement, safe after an unbraced if.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)

namespace kelvra_fuzz {

using Bytes = std::vector<unsigned char>;

// Appends the value's bytes in host byte order, unlike the big-endian length that frame writes.
inline void put_int32(Bytes& out, int32_t value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), p, p + 4);
}

inline void put_int64(Bytes& out, int64_t value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  out.insert(out.end(), p, p + 8);
}

// Length-prefixed text: a 4-byte host-order size, then the raw bytes with no terminator.
inline void put_string(Bytes& out, const std::string& text) {
  put_int32(out, static_cast<int32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Marker, big-endian length, payload.
inline Bytes frame(const Bytes& payload) {
  // The length counts the payload only. A 3-byte payload gives 0F 00 00 00 03, then the three
  // bytes.
  uint32_t n = static_cast<uint32_t>(payload.size());
  Bytes out{0x0F, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace kelvra_fuzz
