/*
 * Checks that a result holds either a value or an error, and that the propagation macros leave the
 * calling function early with the error.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek_core {
namespace {

struct InnerError {
  std::string text;
};
struct OuterError {
  InnerError inner;
  // Not explicit, so that an InnerError passed up by TOLVEK_TRY can turn into the caller's error
  // type.
  OuterError(InnerError e) : inner(std::move(e)) {}
};

Result<int, InnerError> parse_digit(char c) {
  if (c < '0' || c > '9') return Err{InnerError{"not a digit"}};
  return c - '0';
}

Result<int, OuterError> sum_digits(const std::string& s) {
  int total = 0;
  for (char c : s) {
    TOLVEK_TRY(int d, parse_digit(c));
    total += d;
  }
  return total;
}

Result<void, InnerError> must_be_even(int n) {
  if (n % 2) return Err{InnerError{"odd"}};
  return {};
}

Result<int, InnerError> half(int n) {
  TOLVEK_CHECK(must_be_even(n));
  return n / 2;
}

TEST(Result, ValueErrorAndPropagation) {
  auto good = sum_digits("123");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 6);
  // Adds 1, then returns at the x; the 3 is not looked at.
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().inner.text, "not a digit");
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error().text, "odd");
}

}  // namespace
}  // namespace tolvek_core
