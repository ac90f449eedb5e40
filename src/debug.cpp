// Process-wide debug switch, target stream, stopwatch and hex dump.
#include "kelvra/debug.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <vector>

#ifndef KELVRA_SOURCE_ROOT
#define KELVRA_SOURCE_ROOT ""
#endif

// Defined in this order on purpose: dynamic initialisation within one file
// follows it (stopwatch, then the root length, then the stream).
int ___debug = -1;
clock_t __start_time = clock();
const char* _source_root = KELVRA_SOURCE_ROOT;
static int source_root_length = static_cast<int>(strlen(_source_root));
FILE* ___stream = stdout;

void __debug_enable() { ___debug = 1; }

void __debug_disable() { ___debug = 0; }

int __is_debug_enabled() {
  if (___debug < 0) ___debug = getenv("KELVRA_DEBUG") != nullptr ? 1 : 0;
  return ___debug;
}

void __debug_set_target(FILE* file) { ___stream = file; }

FILE* __debug_get_target() { return ___stream; }

void __debug_flush() {
  if (___stream) fflush(___stream);
}

void tic() { __start_time = clock(); }

void toc() {}

const char* __short_file_name(const char* path) {
  int n = source_root_length;
  if (n <= 0) return path;
  for (int i = 0; i < n; ++i) {
    if (path[i] == '\0' || path[i] != _source_root[i]) return path;
  }
  return path + n;
}

std::string _format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int needed = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed < 0) {
    va_end(args);
    return std::string();
  }
  std::vector<char> text(static_cast<size_t>(needed) + 1);
  vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  // As C text: a NUL the format produced (a %c of byte 0) ends the string.
  return std::string(text.data());
}

void print_buffer(std::ostream& stream, const unsigned char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned b = data[i];
    stream << _format_string(" %04zu: (%#04X) %4d %c", i, b, b, b) << '\n' << std::flush;
  }
}
