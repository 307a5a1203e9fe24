// Reads a text record one line at a time.
//
// A line ends with "\n" or "\r\n"; the terminator of the last line is
// optional, and an empty piece after a final "\n" is no line. A "\r" that
// is not followed by "\n" belongs to the line. The reader borrows the text,
// which must outlive it; one reader per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvek_store {

class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}

  // The next line without its terminator, or none at the end of the text.
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    std::string_view line;
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      return line;
    }
    line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

}  // namespace tolvek_store
