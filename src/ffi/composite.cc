/*
 * Passes EDN values through the payload codec and turns its decode errors into FfiError results.
 */
#include "ffi/composite.h"

namespace tolvek_ffi {

FfiResult<CompositeValue> CompositeValue::from_bytes(tolvek_protocol::ByteView bytes) {
  auto decoded = tolvek_protocol::decode_edn(bytes);
  if (!decoded.ok())
    return tolvek_core::Err{FfiError::with_kind(decoded.error().display(), ErrorKind::Decode)};
  return CompositeValue(std::move(decoded).value());
}

FfiResult<CompositeValue> CompositeValue::normalized(const tolvek_edn::Edn& value) {
  return from_bytes(tolvek_protocol::encode_edn(value));
}

std::vector<tolvek_edn::Edn> CompositeValue::decode_all(std::vector<CompositeValue> values) {
  std::vector<tolvek_edn::Edn> out;
  out.reserve(values.size());
  // The list was taken by value, so each Edn can be moved out without touching a list the caller
  // kept.
  for (auto& v : values) out.push_back(std::move(v.value_));
  return out;
}

}  // namespace tolvek_ffi
