// The foundation's checks of values from outside: control characters and single path components.
#include "ts_include/ts_safe_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks two predicates over one table: whether a text holds a control character, and whether it
// can serve as a single file name. A control character rules out a file name, but a text without
// one may still fail as empty, as a dot entry, by a slash or by its length.
TEST(SafeValues, ControlCharactersAndSinglePathComponents) {
  struct Case {
    std::string value;
    bool control;
    bool component;
  };
  const std::vector<Case> cases{
      {"task_1.log", false, true},
      {"with blank and 'quote'", false, true},
      {"\xD0\xBF\xD0\xB8", false, true},  // UTF-8 is not a control character
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", false, true},
      {"a/b", false, false},
      {"../x", false, false},
      {"line\nfeed", true, false},
      {"tab\there", true, false},
      {"cr\r", true, false},
      {std::string("nul\0byte", 8), true, false},
      {"del\x7F", true, false},
      {std::string(255, 'n'), false, true},
      {std::string(256, 'n'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ts_safe::has_control_character(c.value), c.control) << c.value;
    EXPECT_EQ(ts_safe::is_single_path_component(c.value), c.component) << c.value;
  }
  // The second argument reserves bytes for a suffix: 250 + 5 reaches the limit of 255, 251 + 5
  // exceeds it.
  EXPECT_TRUE(ts_safe::is_single_path_component(std::string(250, 'n'), 5));
  EXPECT_FALSE(ts_safe::is_single_path_component(std::string(251, 'n'), 5));
  // The reserve alone exceeds the limit here; an unsigned 255 - 256 would wrap and accept the
  // name.
  EXPECT_FALSE(ts_safe::is_single_path_component("n", 256));
}

}  // namespace
