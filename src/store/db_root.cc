/*
 * Decodes a root record in one forward pass over its lines, so the order of the next() calls is
 * the field order. A bad required field ends the pass with none, while a bad optional number only
 * leaves its default.
 */
#include "store/db_root.h"

#include <string_view>

#include "core/utf8.h"
#include "store/decimal.h"
#include "store/root_names.h"
#include "store/text_lines.h"

namespace tolvek_store {
namespace {

constexpr std::string_view kHeaderPrefix = "tolvek-root-v";

}  // namespace

std::optional<DbRoot> DbRoot::decode(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  // The whole record must be text, also the ignored lines after line 12.
  if (!tolvek_core::utf8_valid(text)) return std::nullopt;
  TextLines lines(text);
  DbRoot root;

  auto lead_line = lines.next();
  if (!lead_line) return std::nullopt;
  // Without a header this first line is already lead_value: "42" keeps format 1, while
  // "tolvek-root-v3" sets format 3 and moves on to the next line.
  if (lead_line->starts_with(kHeaderPrefix)) {
    auto format = parse_decimal_u32(lead_line->substr(kHeaderPrefix.size()));
    if (!format) return std::nullopt;
    root.format = *format;
    lead_line = lines.next();
    if (!lead_line) return std::nullopt;
  }
  auto lead_value = parse_decimal_u64(*lead_line);
  if (!lead_value) return std::nullopt;
  root.lead_value = *lead_value;

  auto basis_line = lines.next();
  if (!basis_line) return std::nullopt;
  auto basis_t = parse_decimal_u64(*basis_line);
  if (!basis_t) return std::nullopt;
  root.basis_t = *basis_t;

  std::array<std::string_view, 4> root_lines;
  for (auto& line : root_lines) {
    auto next = lines.next();
    if (!next) return std::nullopt;
    line = *next;
  }
  // "-" counts only when all four lines have it; in a mix, from_hex refuses the one-character line
  // and the whole record fails.
  const bool no_roots =
      root_lines[0] == "-" && root_lines[1] == "-" && root_lines[2] == "-" && root_lines[3] == "-";
  if (!no_roots) {
    auto r0 = BlobId::from_hex(root_lines[0]);
    auto r1 = BlobId::from_hex(root_lines[1]);
    auto r2 = BlobId::from_hex(root_lines[2]);
    auto r3 = BlobId::from_hex(root_lines[3]);
    if (!r0 || !r1 || !r2 || !r3) return std::nullopt;
    root.index_roots = std::array<BlobId, 4>{*std::move(r0), *std::move(r1), *std::move(r2), *std::move(r3)};
  }

  // Optional fields: a missing or unparsable line keeps the default.
  if (auto line = lines.next()) root.extra_text_1 = parse_field(*line);
  // The line is consumed even when its number is bad, so later fields stay aligned. The fallback
  // is the member's current value, still its initializer here; for extra_signed_2 that is the
  // int64 minimum, not 0.
  if (auto line = lines.next()) root.extra_signed_1 = parse_decimal_i64(*line).value_or(root.extra_signed_1);
  if (auto line = lines.next()) root.extra_text_2 = parse_field(*line);
  if (auto line = lines.next())
    root.extra_unsigned_1 = parse_decimal_u64(*line).value_or(root.extra_unsigned_1);
  if (auto line = lines.next()) root.extra_signed_2 = parse_decimal_i64(*line).value_or(root.extra_signed_2);
  if (auto line = lines.next())
    root.extra_unsigned_2 = parse_decimal_u64(*line).value_or(root.extra_unsigned_2);
  return root;
}

}  // namespace tolvek_store
