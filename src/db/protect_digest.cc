/*
 * Hashes an attribute together with a stored or a sealed value, one digest for each case, feeding
 * the fixed-width fields first and the variable-length part last.
 */
#include "db/protect_digest.h"

#include <string_view>
#include <vector>

#include "core/encoding.h"

namespace tolvek_db::protect {

namespace {
constexpr std::string_view kRedactionLabel = "tolvek/redacted-legacy-v1";
}  // namespace

tolvek_core::Blake3Digest redaction_token(tolvek_core::EntityId attr, const tolvek_core::Value& stored) {
  std::vector<std::uint8_t> buf;
  attr.encode_into(buf);
  tolvek_core::encode_into(stored, buf);
  tolvek_core::Blake3Hasher h;
  h.update(kRedactionLabel).update(buf);
  return h.finalize();
}

tolvek_core::Blake3Digest hydration_cache_key(tolvek_core::EntityId attr, const tolvek_core::Sealed& sealed) {
  std::vector<std::uint8_t> head;
  // 8 attribute bytes, 8 class, 4 epoch and 1 type code.
  head.reserve(21);
  attr.encode_into(head);
  sealed.class_.encode_into(head);
  for (int shift = 24; shift >= 0; shift -= 8)
    head.push_back(static_cast<std::uint8_t>(sealed.epoch >> shift));
  head.push_back(tolvek_core::code(sealed.vtype));
  tolvek_core::Blake3Hasher h;
  // The head has the same length for every input, so the body needs no length prefix to keep
  // different inputs apart.
  h.update(head).update(sealed.body.span());
  return h.finalize();
}

}  // namespace tolvek_db::protect
