/*
 * Runs three decimal parsers over tables that pair an input with the value it must give, or with
 * an empty optional where the parse must fail. A `want` written as `{}` is that empty optional,
 * not zero.
 */
#include "store/decimal.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tolvek_store {
namespace {

TEST(Decimal, Unsigned32) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+4", 4},
      {"0004", 4},
      {"4294967295", 4294967295u},
      {"4294967296", {}},
      {"-1", {}},
      {"-0", {}},
      {"", {}},
      {"+", {}},
      {"++1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"0x10", {}},
      {"1a", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u32(c.text), c.want) << c.text;
}

// The rows above the limit overflow at different steps: ...616 still fits until its last digit is
// added, while ...620 already overflows when its first 19 digits are multiplied by ten. The
// zero-padded row shows that length alone does not decide the range.
TEST(Decimal, Unsigned64) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"+18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"000000000000000000000018446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", {}},
      {"18446744073709551620", {}},
      {"184467440737095516150", {}},
      {"-5", {}},
      {"5\r", {}},
      {"\t5", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.want) << c.text;
}

// The lowest value has a magnitude one above the highest, so reading it as a positive 64-bit
// number and then negating would lose it.
TEST(Decimal, Signed64) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"-9223372036854775808", kMin},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775809", {}},
      {"9223372036854775808", {}},
      {"-0", 0},
      {"-12", -12},
      {"+-1", {}},
      {"-+1", {}},
      {"--1", {}},
      {"-", {}},
      {"abc", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_i64(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tolvek_store
