// BlobId: the content address of one immutable blob in storage.
//
// An id is the text of 64 hexadecimal digits: the BLAKE3-256 digest of the
// blob's stored bytes. `digest` computes it (always lower case); `from_hex`
// accepts an id written by someone else (either case) and keeps the text as
// written. Ids compare and hash as text, so an upper-case id never equals a
// computed digest and a blob stored under one never verifies.
//
// A plain value type: copy freely; no shared state, any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "store/bytes.h"

namespace tolvek_store {

class BlobId {
 public:
  // An id holding `text` unchanged when it is exactly 64 bytes, each an
  // ASCII hexadecimal digit of either case; none otherwise (no trimming,
  // no prefix, no case folding).
  static std::optional<BlobId> from_hex(std::string_view text);

  const std::string& hex() const { return hex_; }
  // The display form: the hex text and nothing else.
  const std::string& to_string() const { return hex_; }

  friend bool operator==(const BlobId&, const BlobId&) = default;
  friend auto operator<=>(const BlobId&, const BlobId&) = default;
  friend std::ostream& operator<<(std::ostream& os, const BlobId& id) { return os << id.hex_; }

 private:
  friend BlobId digest(ByteView bytes);
  explicit BlobId(std::string hex) : hex_(std::move(hex)) {}

  std::string hex_;
};

// The id of `bytes`: their BLAKE3-256 hash as 64 lower-case hex digits.
BlobId digest(ByteView bytes);

}  // namespace tolvek_store

template <>
struct std::hash<tolvek_store::BlobId> {
  std::size_t operator()(const tolvek_store::BlobId& id) const noexcept {
    return std::hash<std::string>{}(id.hex());
  }
};
