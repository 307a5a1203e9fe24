// The two BLAKE3 digests of protection: the redaction token that stands in
// for a legacy plaintext value a reader may not see, and the key under which
// a hydrator caches an opened value.
//
// Pure functions; safe from any thread.
#pragma once

#include "core/blake3.h"
#include "core/entity_id.h"
#include "core/sealed.h"
#include "core/value.h"

namespace tolvek_db::protect {

// BLAKE3 of "tolvek/redacted-legacy-v1", the attribute (8 bytes big-endian)
// and the sortable encoding of `stored`. Equal plaintexts of one attribute
// give equal tokens.
tolvek_core::Blake3Digest redaction_token(tolvek_core::EntityId attr, const tolvek_core::Value& stored);

// BLAKE3 of the attribute (8 bytes big-endian), the sealed value's class (8),
// epoch (4), value type code (1) and body. The value type is part of the key
// because the associated data binds it: without it, a body re-labelled with
// another type would be answered from the cache instead of failing to
// authenticate.
tolvek_core::Blake3Digest hydration_cache_key(tolvek_core::EntityId attr, const tolvek_core::Sealed& sealed);

}  // namespace tolvek_db::protect
