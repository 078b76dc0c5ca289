// The log levels: their names, bits and masks.
#include <gtest/gtest.h>

#include <string>

#include "ts_include/ts_log.h"

namespace {

struct LevelName {
  int value;
  const char* name;
};

// Google Test finds this function through the namespace of LevelName and uses it to show the
// parameter by its name instead of as raw bytes.
void PrintTo(const LevelName& c, std::ostream* out) {
  *out << c.name;
}

class LevelNames : public ::testing::TestWithParam<LevelName> {};

TEST_P(LevelNames, ToStringAndBack) {
  const LevelName& c = GetParam();
  EXPECT_EQ(log_level_to_string(c.value), c.name);
  // No level has the value -1, so a lookup that reports success without setting the value is
  // caught.
  int value = -1;
  EXPECT_TRUE(log_level_from_string(c.name, value));
  EXPECT_EQ(value, c.value);
}

// Each value stands here once, since a value can have only one name on the way back. FuncAny
// (0x800) is a single bit, whereas FuncAll (0xF00) is the mask of all four function bits.
INSTANTIATE_TEST_SUITE_P(AllKept, LevelNames,
                         ::testing::Values(LevelName{0x1, "Error"}, LevelName{0x2, "Warning"},
                                           LevelName{0x4, "Info"}, LevelName{0x8, "Debug"},
                                           LevelName{0x10, "Debug1"}, LevelName{0x20, "Debug2"},
                                           LevelName{0x40, "Debug3"}, LevelName{0x80, "Debug4"},
                                           LevelName{0x100, "FuncBase"}, LevelName{0x200, "FuncDetail"},
                                           LevelName{0x400, "FuncCycle"}, LevelName{0x800, "FuncAny"},
                                           LevelName{0x10000, "Measure"}, LevelName{0x20000, "SqlReq"},
                                           LevelName{0x3, "WarningMask"}, LevelName{0x7, "InfoMask"},
                                           LevelName{0xF, "DebugMask"}, LevelName{0x1F, "Debug1Mask"},
                                           LevelName{0x3F, "Debug2Mask"}, LevelName{0x7F, "Debug3Mask"},
                                           LevelName{0xFF, "Debug4Mask"}, LevelName{0xF00, "FuncAll"}));

TEST(LogLevels, BitsAndMasks) {
  EXPECT_EQ(TsLogLvl::ErrorMask, 0x1);
  EXPECT_EQ(TsLogLvl::Debug4Mask, 0xFF);
  EXPECT_EQ(TsLogLvl::FuncAll, 0xF00);
  EXPECT_EQ(TsLogLvl::SqlReq, 0x20000);
}

// 0x5 joins the bits of Error and Info but is no named combination. Names have to match exactly,
// including case and blanks.
TEST(LogLevels, NamesNotKnown) {
  EXPECT_EQ(log_level_to_string(0x5), "Unknown");
  EXPECT_EQ(log_level_to_string(0), "Unknown");
  int value = 42;
  EXPECT_FALSE(log_level_from_string("ErrorMask", value));  // 0x1 keeps the name Error
  EXPECT_FALSE(log_level_from_string("info", value));
  EXPECT_FALSE(log_level_from_string(" Info", value));
  // A failed lookup leaves the caller's value as it was.
  EXPECT_EQ(value, 42);
}

// A single bit up to 0x80 becomes itself and all bits below, as 0x8 becomes 0xF. A function bit
// becomes 0xF00. Other values, combinations such as 0x5 included, come back unchanged.
TEST(LogLevels, ToMask) {
  const std::pair<int, int> cases[] = {
      {0x1, 0x1},         {0x2, 0x3},     {0x4, 0x7},     {0x8, 0xF},     {0x10, 0x1F},
      {0x80, 0xFF},       {0x100, 0xF00}, {0x400, 0xF00}, {0x800, 0xF00}, {0x10000, 0x10000},
      {0x20000, 0x20000}, {0x7, 0x7},     {0x5, 0x5},     {-2, -2}};
  for (const auto& [value, mask] : cases) EXPECT_EQ(log_level_to_mask(value), mask) << value;
}

TEST(LogLevels, Iteration) {
  EXPECT_EQ(first_log_level(), 0x1);
  EXPECT_EQ(end_log_level(), 0x20001);
  int value = 0x1;
  EXPECT_EQ(next_log_level(value), 0x2);
  // The step changes its argument in place and goes to the next named value, not the next bit:
  // Info (0x4) is followed by InfoMask (0x7).
  value = 0x4;
  next_log_level(value);
  EXPECT_EQ(value, 0x7);
  value = 0x20000;
  next_log_level(value);
  EXPECT_EQ(value, 0x20001);
  // A value without a name does not advance, so a loop up to end_log_level() has to start from a
  // named level.
  value = 0x5;
  next_log_level(value);
  EXPECT_EQ(value, 0x5);
  EXPECT_EQ(log_level_or_end(0x8), 0x8);
  EXPECT_EQ(log_level_or_end(0x9), 0x20001);
  EXPECT_EQ(log_mask_by_index(0), 0);
  EXPECT_EQ(log_mask_by_index(1), 0x1);
  // Index 9 is the last with a mask; 0 and 10 lie outside the range and give 0.
  EXPECT_EQ(log_mask_by_index(9), 0xF00);
  EXPECT_EQ(log_mask_by_index(10), 0);
}

}  // namespace
