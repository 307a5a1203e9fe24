// The row sets' value buffer: values that share bytes survive growth by
// relocation, copies and moves, and each value is released exactly once
// (the sanitizer builds report a leak or a double release).
#include "query/exec/value_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek_query {
namespace {

using tolvek_core::Value;

// Alternating shared strings and plain longs, so both kinds move.
Value nth(size_t i) {
  return i % 2 ? Value::Long(static_cast<int64_t>(i)) : Value::Str("s" + std::to_string(i));
}

void expect_prefix(const ValueBuffer& b, size_t n) {
  ASSERT_EQ(b.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], nth(i)) << i;
}

TEST(ValueBuffer, KeepsValuesThroughGrowthCopiesAndMoves) {
  ValueBuffer b;
  for (size_t i = 0; i < 5000; ++i) b.push_back(nth(i));  // many reallocations
  expect_prefix(b, 5000);

  ValueBuffer copy = b;  // shares the strings' bytes
  EXPECT_EQ(copy[0].buffer().data(), b[0].buffer().data());
  b.resize(10);  // releases the rest; the copy keeps them
  expect_prefix(copy, 5000);
  expect_prefix(b, 10);

  b.append(copy.begin() + 10, copy.begin() + 20);
  expect_prefix(b, 20);
  b.resize(25);  // new entries are default values
  EXPECT_EQ(b[24], Value());

  ValueBuffer moved = std::move(copy);
  expect_prefix(moved, 5000);
  moved = b;  // assignment releases what it held
  EXPECT_EQ(moved.size(), 25u);
  moved = ValueBuffer();
  EXPECT_EQ(moved.size(), 0u);
}

}  // namespace
}  // namespace tolvek_query
