/*
 * Turns the disk index into text and back. Writing follows the map's order; reading checks the
 * encoding of the whole text first, then takes it line by line and stops at the first bad line, so
 * a caller gets a complete index or an error, not part of one.
 */
#include "store/segment_cache/disk_index.h"

#include <array>
#include <optional>
#include <vector>

#include "core/utf8.h"
#include "store/decimal.h"
#include "store/text_lines.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;

IoError malformed() { return IoError::with_kind(IoErrorKind::InvalidData, "malformed segment cache index"); }

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Up to four white-space separated fields of a valid UTF-8 line (four means
// "too many"; the caller only needs to know there are not exactly three).
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Byte offset of the field being scanned, empty between fields, so a run of white space yields
  // no empty field.
  std::optional<std::size_t> start;
  while (i < line.size()) {
    std::uint32_t cp;
    const std::size_t len = tolvek_core::utf8_next(line, i, &cp);
    if (is_white_space(cp)) {
      if (start) {
        out.push_back(line.substr(*start, i - *start));
        start.reset();
        if (out.size() > 3) return out;
      }
    } else if (!start) {
      start = i;
    }
    i += len;
  }
  // A field ending with the line has no white space after it to close it: in "a b c", "c" is added
  // here.
  if (start) out.push_back(line.substr(*start));
  return out;
}

}  // namespace

std::string format_disk_index(const DiskIndex& index) {
  std::string out;
  // Only a size hint: 64 id digits and three separators leave 29 bytes for both numbers, and
  // longer lines just make the string grow.
  out.reserve(index.size() * 96);
  for (const auto& [id, entry] : index) {
    out += id.hex();
    out += ' ';
    out += std::to_string(entry.size);
    out += ' ';
    out += std::to_string(entry.generation);
    out += '\n';
  }
  return out;
}

tolvek_core::Result<DiskIndex, IoError> parse_disk_index(std::string_view text) {
  if (!tolvek_core::utf8_valid(text)) {
    return Err{IoError::with_kind(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")};
  }
  DiskIndex index;
  TextLines lines(text);
  while (auto line = lines.next()) {
    const auto fields = fields_of(*line);
    // A line of only white space has zero fields, so it fails the whole text too.
    if (fields.size() != 3) return Err{malformed()};
    auto id = BlobId::from_hex(fields[0]);
    auto size = parse_decimal_u64(fields[1]);
    auto generation = parse_decimal_u64(fields[2]);
    if (!id || !size || !generation) return Err{malformed()};
    index.insert_or_assign(std::move(*id), DiskEntry{*size, *generation});
  }
  return index;
}

}  // namespace tolvek_store
