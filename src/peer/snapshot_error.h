// SnapshotError: why loading a database's published snapshot failed.
//
// It wraps the error of the layer that failed (a storage read or one of the
// store's decoders, the metadata payload codec, the sortable key encoding)
// or names one of the loader's own findings about the root record:
//
//   Store                the StoreError's text
//   Codec                the CodecError's text
//   Decode               the DecodeError's text
//   MalformedRoot        "malformed published root for database {:?}"
//   FormatTooNew         "storage format {} is newer than supported format {}"
//   MissingMetadataRoot  "published snapshot for database {:?} has no metadata root"
//
// The database name is shown quoted and escaped (core/debug_quote.h),
// numbers in decimal. The connection wraps this error in PeerError.
//
// A plain value type: copyable, no shared state; any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "core/decode_error.h"
#include "protocol/codec_error.h"
#include "store/store_error.h"

namespace tolvek_peer {

class SnapshotError {
 public:
  struct Store {
    tolvek_store::StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
  };
  struct Codec {
    tolvek_protocol::CodecError error;
    friend bool operator==(const Codec&, const Codec&) = default;
  };
  struct Decode {
    tolvek_core::DecodeError error;
    friend bool operator==(const Decode&, const Decode&) = default;
  };
  struct MalformedRoot {
    std::string database;
    friend bool operator==(const MalformedRoot&, const MalformedRoot&) = default;
  };
  struct FormatTooNew {
    std::uint32_t format;
    std::uint32_t supported;
    friend bool operator==(const FormatTooNew&, const FormatTooNew&) = default;
  };
  struct MissingMetadataRoot {
    std::string database;
    friend bool operator==(const MissingMetadataRoot&, const MissingMetadataRoot&) = default;
  };

  // In declaration order.
  using Variant = std::variant<Store, Codec, Decode, MalformedRoot, FormatTooNew, MissingMetadataRoot>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> SnapshotError(V&& alternative)
      : v_(std::forward<V>(alternative)) {}
  // A storage failure travels unchanged inside Store.
  SnapshotError(tolvek_store::StoreError error) : v_(Store{std::move(error)}) {}

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  // The alternative if it is a V, else null.
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  std::string display() const;
  std::string to_string() const { return display(); }

  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SnapshotError& e) { return os << e.display(); }

 private:
  Variant v_;
};

}  // namespace tolvek_peer
