// The shared hexadecimal readers and writer: digits, UUID text with and
// without a leading "+", and the 32 digits a UUID number prints as.
#include "core/hex_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvek_core {
namespace {

TEST(HexDigit, BothCasesAndNothingElse) {
  EXPECT_EQ(hex_digit('0'), 0);
  EXPECT_EQ(hex_digit('9'), 9);
  EXPECT_EQ(hex_digit('a'), 10);
  EXPECT_EQ(hex_digit('F'), 15);
  // The length 11 keeps the final NUL, which would otherwise end the string. The slash, colon, at
  // sign, backquote and both g letters are direct neighbours of the digit ranges, so a bound that
  // is off by one shows up. Printing the code keeps NUL readable.
  for (char c : std::string("gG /:@`+-x\0", 11)) EXPECT_EQ(hex_digit(c), -1) << int(c);
}

TEST(ParseUuidHex, SignRuleIsTheOnlyDifference) {
  const Uuid128 all_ones = ~Uuid128{0};
  // An empty optional means the text is refused. Of all the rows, only "+ff" gives different
  // answers under the two rules.
  struct Case {
    const char* text;
    std::optional<Uuid128> refused;  // UuidSign::Refused
    std::optional<Uuid128> allowed;  // UuidSign::Allowed
  };
  const Case cases[] = {
      {"ff", 255, 255},
      {"FF", 255, 255},
      {"+ff", std::nullopt, 255},
      {"+", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-ff", std::nullopt, std::nullopt},
      {"++ff", std::nullopt, std::nullopt},
      {"0x1", std::nullopt, std::nullopt},
      {"01234567-89ab-cdef-0123-456789abcdef", std::nullopt, std::nullopt},
      {"ffffffffffffffffffffffffffffffff", all_ones, all_ones},
      {"0000000000000000000000000000000000000001", 1, 1},                 // leading zeros are free
      {"1ffffffffffffffffffffffffffffffff", std::nullopt, std::nullopt},  // 33 significant digits
  };
  // The limit is on the value, not on the text length: 32 digits of 4 bits fill 128 bits, so 40
  // characters with leading zeros still parse while a 33rd significant digit does not fit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_uuid_hex(c.text, UuidSign::Refused), c.refused);
    EXPECT_EQ(parse_uuid_hex(c.text, UuidSign::Allowed), c.allowed);
  }
}

TEST(UuidHex, ThirtyTwoLowerCaseDigitsWithLeadingZeros) {
  // The two halves differ, so swapping them would change the expected text.
  const Uuid128 mixed = (Uuid128{0x0123456789abcdefULL} << 64) | 0xfedcba9876543210ULL;
  EXPECT_EQ(uuid_hex(0), "00000000000000000000000000000000");
  EXPECT_EQ(uuid_hex(1), "00000000000000000000000000000001");
  EXPECT_EQ(uuid_hex(mixed), "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(uuid_hex(~Uuid128{0}), "ffffffffffffffffffffffffffffffff");
}

}  // namespace
}  // namespace tolvek_core
