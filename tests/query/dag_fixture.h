// Test fixture for the bounds of recursive pulls: the family database plus
// a layered graph of 80 entities in 40 levels of two, each node referring to
// both nodes of the next level. A node of level 0 reaches the last level by
// 2^39 paths, so pulling it recursively asks for 2^40 - 1 expansions.
//
// Built fresh per call; no shared mutable state.
#pragma once

#include <cstdint>
#include <utility>

#include "family_fixture.h"

namespace tolvek_query::test::dag_fixture {

constexpr uint64_t kLevel = 120;      // :d/level  long
constexpr uint64_t kNext = 121;       // :d/next   ref, many
constexpr uint64_t kDagStart = 5000;  // the two nodes of level i are kDagStart + 2i and + 2i + 1
constexpr uint64_t kLevels = 40;

inline tolvek_db::Db build_dag() {
  using namespace family;  // NOLINT: entity and attribute names read as the fixture's
  auto parts = family_parts();
  parts.schema.insert(family_attr(kLevel, ValueType::Long));
  parts.schema.insert(family_attr(kNext, ValueType::Ref, Cardinality::Many));
  for (const auto& [id, text] : {std::pair{kLevel, "d/level"}, std::pair{kNext, "d/next"}}) {
    const Keyword kw = Keyword::parse(text);
    parts.idents.insert(kw, EntityId(id));
    parts.add(id, 10 /* :db/ident */, Value::Keyword(parts.interner.intern(kw)));
  }
  for (uint64_t level = 0; level < kLevels; ++level) {
    for (uint64_t k = 0; k < 2; ++k) {
      const uint64_t e = kDagStart + 2 * level + k;
      parts.add(e, kLevel, Value::Long(static_cast<int64_t>(level)));
      if (level + 1 == kLevels) continue;
      for (uint64_t n = 0; n < 2; ++n)
        parts.add(e, kNext, Value::Ref(EntityId(kDagStart + 2 * level + 2 + n)));
    }
  }
  return build(std::move(parts));
}

}  // namespace tolvek_query::test::dag_fixture
