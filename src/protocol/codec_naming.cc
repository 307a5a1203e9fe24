// Reading keyword naming lists.
#include "protocol/codec.h"
#include "protocol/codec_reader.h"

namespace tolvek_protocol {

using tolvek_core::Err;

// Ids follow first appearance: the list :a, :b, :a gives 0 and 1, and the repeat adds nothing.
tolvek_core::Result<tolvek_core::KeywordInterner, CodecError> decode_naming(ByteView payload) {
  Reader r(payload);
  tolvek_core::KeywordInterner interner;
  TOLVEK_TRY(const std::uint64_t count, r.u64());
  for (std::uint64_t i = 0; i < count; ++i) {
    TOLVEK_TRY(const tolvek_edn::Edn kw, r.edn());
    // Entries are full EDN values, so a well-formed string or number gets this far and is refused
    // here.
    if (!kw.is(tolvek_edn::Edn::Kind::Keyword))
      return Err{CodecError::invalid_field(codec_field::kInternerKeyword)};
    interner.intern(kw.keyword_value());
  }
  TOLVEK_CHECK(r.finish());
  return interner;
}

}  // namespace tolvek_protocol
