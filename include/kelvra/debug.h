// Process-wide diagnostics: the debug switch (KELVRA_DEBUG), its target
// stream, a processor-time stopwatch, a printf-style formatter returning
// std::string and the one-line-per-byte hex dump used by inspect_data.
// Plain globals without locking: set them up once at start, read afterwards.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <iosfwd>
#include <string>

// Negative: undecided (KELVRA_DEBUG is consulted on the first query); 0 off; positive on.
extern int ___debug;
extern FILE* ___stream;
extern clock_t __start_time;
extern const char* _source_root;

void __debug_enable();
void __debug_disable();
int __is_debug_enabled();
void __debug_set_target(FILE* file);
FILE* __debug_get_target();
void __debug_flush();

void tic();
void toc();

// Path with the _source_root prefix removed when it starts with all of it.
const char* __short_file_name(const char* path);

std::string _format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line per byte: " %04zu: (%#04X) %4d %c", flushed after each line.
void print_buffer(std::ostream& stream, const unsigned char* data, size_t length);
