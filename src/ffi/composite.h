// CompositeValue: one EDN value carried as payload-codec bytes between the
// Python module and the peers.
//
// Invariant: the value came out of the codec, either decoded from codec
// bytes or copied from a value a peer returned; so it can always be encoded
// again, and a value from Python has the codec's normal form (map entries
// ordered by key, set elements ordered and without duplicates).
//
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "edn/edn.h"
#include "ffi/error.h"
#include "protocol/codec.h"

namespace tolvek_ffi {

class CompositeValue {
 public:
  // Decodes exactly one codec value (the whole input). A codec error gives
  // its own text, kind Decode, no code.
  static FfiResult<CompositeValue> from_bytes(tolvek_protocol::ByteView bytes);
  // Wraps a copy of a value a peer returned.
  static CompositeValue from_edn(tolvek_edn::Edn value) { return CompositeValue(std::move(value)); }
  // `value` as the codec hands it back (encoded, then decoded): maps and
  // sets in its order, sets without duplicates. A value the codec cannot
  // hand back (a text that is not UTF-8, nesting too deep) gives the
  // codec's own error text, kind Decode, no code.
  static FfiResult<CompositeValue> normalized(const tolvek_edn::Edn& value);

  // A copy of the carried value.
  tolvek_edn::Edn decode() const { return value_; }
  const tolvek_edn::Edn& edn() const { return value_; }
  std::vector<std::uint8_t> to_bytes() const { return tolvek_protocol::encode_edn(value_); }

  // The carried values of `values`, in order, consuming the list.
  static std::vector<tolvek_edn::Edn> decode_all(std::vector<CompositeValue> values);

 private:
  explicit CompositeValue(tolvek_edn::Edn value) : value_(std::move(value)) {}

  tolvek_edn::Edn value_;
};

}  // namespace tolvek_ffi
