#include "store/decimal.h"

#include <limits>

namespace tolvek_store {
namespace {

// Digits only (the sign is handled by the callers), at most `max`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // value * 10 + d <= max, checked without overflowing.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string_view strip_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  auto v = parse_digits(strip_plus(text), std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  return parse_digits(strip_plus(text), std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (!text.empty() && text.front() == '-') {
    // The magnitude of the smallest value is one more than the largest.
    auto v = parse_digits(text.substr(1), kMaxPositive + 1);
    if (!v) return std::nullopt;
    if (*v == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*v);
  }
  auto v = parse_digits(strip_plus(text), kMaxPositive);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace tolvek_store
