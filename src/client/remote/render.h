// render_value: a datom value from a peer server as the reader sees it.
// The remote side has no keys and no idents:
//
//   Bool, Long, Double, Str   the same EDN scalar
//   Instant ms                #inst ms
//   Uuid                      #uuid "<32 lower-case hex digits>"
//   Keyword id                the keyword the call's interner names; nil if none
//   Bytes                     #bytes "<lower-case hex>"
//   Ref e                     the long e, clamped to 2^63 - 1
//   Sealed                    #tolvek/redacted {:class <class id, clamped>,
//                                               :type :db.type/<type name>}
//
// The rendering is the local database's (query's boundary::value_to_edn);
// only the naming differs: keywords through the call's interner, no idents.
// A string shares the datom's buffer.
//
// ValueRenderer renders the values of one call: each keyword id is named
// once and its keyword shared by every value that names it, so a reply that
// names one long keyword many times costs one copy of it.
//
// render_value is pure; any thread (the interner is only read). A
// ValueRenderer belongs to one call on one thread and must not outlive its
// interner, which may grow between renders.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/keyword_interner.h"
#include "core/value.h"
#include "edn/edn.h"

namespace tolvek_client::remote {

class ValueRenderer {
 public:
  explicit ValueRenderer(const tolvek_core::KeywordInterner& interner) : interner_(interner) {}

  tolvek_edn::Edn render(const tolvek_core::Value& value);

 private:
  const tolvek_core::KeywordInterner& interner_;
  std::unordered_map<std::uint64_t, tolvek_edn::Edn> keywords_;
};

tolvek_edn::Edn render_value(const tolvek_core::Value& value, const tolvek_core::KeywordInterner& interner);

}  // namespace tolvek_client::remote
