// The debug switch, the formatter and the hex dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "kelvra/debug.h"

namespace {

// The switch is process-wide: each test starts undecided and restores the
// environment and target it found.
class DebugSwitch : public testing::Test {
 protected:
  // Saves the switch, the output target and the KELVRA_DEBUG variable, then sets the switch to -1
  // so the next __is_debug_enabled call decides from the environment.
  void SetUp() override {
    saved_switch = ___debug;
    saved_target = __debug_get_target();
    const char* env = getenv("KELVRA_DEBUG");
    had_env = env != nullptr;
    if (had_env) saved_env = env;
    ___debug = -1;
  }
  // Puts the variable back, or unsets it if it was absent, then restores the switch and the target
  // so later tests see the state this test found.
  void TearDown() override {
    if (had_env) {
      setenv("KELVRA_DEBUG", saved_env.c_str(), 1);
    } else {
      unsetenv("KELVRA_DEBUG");
    }
    ___debug = saved_switch;
    __debug_set_target(saved_target);
  }
  int saved_switch = -1;
  FILE* saved_target = nullptr;
  bool had_env = false;
  std::string saved_env;
};

}  // namespace

// The mere presence of the variable, even set to empty, turns debugging on. The decision is then
// fixed: unsetting the variable does not change it, and only __debug_disable or __debug_enable do.
TEST_F(DebugSwitch, EnvironmentDecidesOnceEvenWhenEmpty) {
  setenv("KELVRA_DEBUG", "", 1);
  EXPECT_EQ(__is_debug_enabled(), 1);
  unsetenv("KELVRA_DEBUG");
  EXPECT_EQ(__is_debug_enabled(), 1);
  __debug_disable();
  EXPECT_EQ(__is_debug_enabled(), 0);
  __debug_enable();
  EXPECT_EQ(__is_debug_enabled(), 1);
}

// With the variable absent the switch settles at 0, and setting the variable afterwards has no
// effect.
TEST_F(DebugSwitch, OffWithoutTheVariable) {
  unsetenv("KELVRA_DEBUG");
  EXPECT_EQ(__is_debug_enabled(), 0);
  setenv("KELVRA_DEBUG", "1", 1);
  EXPECT_EQ(__is_debug_enabled(), 0);
}

// An explicit disable before the first query wins over a set variable.
TEST_F(DebugSwitch, CodeOverridesTheEnvironment) {
  setenv("KELVRA_DEBUG", "1", 1);
  __debug_disable();
  EXPECT_EQ(__is_debug_enabled(), 0);
}

// A null target is allowed; flushing then does nothing rather than flushing a null stream.
TEST_F(DebugSwitch, TargetDefaultsToStdoutAndCanBeChanged) {
  EXPECT_EQ(saved_target, stdout);
  __debug_set_target(stderr);
  EXPECT_EQ(__debug_get_target(), stderr);
  __debug_flush();
  __debug_set_target(nullptr);
  __debug_flush();  // a null target is skipped, not flushed
  EXPECT_EQ(__debug_get_target(), nullptr);
}

// Zeroing __start_time first shows that tic itself wrote the mark.
TEST(Stopwatch, TicRecordsTheStartMark) {
  __start_time = 0;
  tic();
  EXPECT_NE(__start_time, clock_t(0));
  toc();
}

// With an empty root, the very same pointer comes back.
TEST(ShortFileName, EmptyRootLeavesPathsAlone) {
  EXPECT_STREQ(_source_root, "");
  const char* path = "src/loop";
  EXPECT_EQ(__short_file_name(path), path);
}

// The result is a whole std::string even at 10000 characters. A NUL produced by %c ends the result
// at that point.
TEST(FormatString, FormatsWholeResults) {
  EXPECT_EQ(_format_string("%d-%s", 7, "x"), "7-x");
  EXPECT_EQ(_format_string("%s", ""), "");
  std::string big(10000, 'q');
  EXPECT_EQ(_format_string("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(_format_string("a%cb", 0), "a");  // ends at the first NUL produced
}

// Each line is an index padded to four digits, the hex value in parentheses, the decimal value
// right-aligned to width 4, then the raw byte. Zero prints as (0000) without the 0X prefix, and a
// newline byte is written raw, giving an extra line.
TEST(PrintBuffer, LineFormat) {
  const struct {
    unsigned char byte;
    const char* line;
  } cases[] = {
      {0x41, " 0000: (0X41)   65 A\n"},
      {0x0A, " 0000: (0X0A)   10 \n\n"},
      {0x00, " 0000: (0000)    0 \n"},
      {0xFF, " 0000: (0XFF)  255 \xFF\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    print_buffer(out, &c.byte, 1);
    EXPECT_EQ(out.str(), c.line) << int(c.byte);
  }
  std::ostringstream none;
  print_buffer(none, nullptr, 0);
  EXPECT_EQ(none.str(), "");
}

// Four digits is only the minimum width, so index 10000 widens to five. The final line " 12345:
// (0X61)   97 a\n" is 22 characters.
TEST(PrintBuffer, IndicesGrowPastFourDigits) {
  std::string data(12346, 'a');
  std::ostringstream out;
  print_buffer(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string text = out.str();
  EXPECT_NE(text.find("\n 9999: (0X61)   97 a\n 10000:"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 22), " 12345: (0X61)   97 a\n");
  EXPECT_EQ(text.find(" 0000:"), 0u);
}
