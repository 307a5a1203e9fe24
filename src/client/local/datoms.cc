// LocalDbBackend::async_datoms: a scan of one index under leading components.
#include <array>
#include <limits>

#include "client/local/local_backend.h"
#include "client/local/resolve_eid.h"
#include "db/indexes.h"
#include "query/engine.h"

namespace tolvek_client {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::Value;
using tolvek_edn::Edn;
using tolvek_query::QueryError;

namespace {

enum class Role : uint8_t { E, A, V };

// The role of each leading component, by index number.
constexpr std::array<std::array<Role, 3>, 4> kRoles = {{
    {Role::E, Role::A, Role::V},  // EAVT
    {Role::A, Role::E, Role::V},  // AEVT
    {Role::A, Role::V, Role::E},  // AVET
    {Role::V, Role::A, Role::E},  // VAET
}};

// The given components, converted.
struct Wanted {
  std::optional<EntityId> e, a;
  std::optional<Value> v;
};

ClientResult<EntityId> attribute_of(const tolvek_db::Db& db, const Edn& c) {
  if (c.is(Edn::Kind::Keyword)) {
    if (auto id = db.idents().entid(c.keyword_value())) return *id;
    return Err{ClientError::decode("unknown attribute " + c.display())};
  }
  return local::resolve_eid(db, c);
}

ClientResult<Wanted> convert(const tolvek_db::Db& db, uint8_t index, const std::vector<Edn>& components) {
  Wanted w;
  for (size_t i = 0; i < components.size(); ++i) {
    const Edn& c = components[i];
    switch (kRoles[index][i]) {
      case Role::E: {
        TOLVEK_TRY(w.e, local::resolve_eid(db, c));
        break;
      }
      case Role::A: {
        TOLVEK_TRY(w.a, attribute_of(db, c));
        break;
      }
      case Role::V: {
        auto v = tolvek_edn::boundary::edn_to_value(&db, c, nullptr);
        if (!v) return Err{ClientError::decode("bad value " + c.display())};
        if (w.a)
          if (const auto* def = db.schema().get(*w.a))
            *v = tolvek_query::exec::coerce_for_type(*v, def->value_type);
        w.v = std::move(*v);
        break;
      }
    }
  }
  return w;
}

// A scan of one index, planned from the call's arguments before any datom
// is read.
struct Scan {
  tolvek_core::Index index;
  std::string prefix;
  // A protected attribute's values are stored sealed: its value, and the
  // entity that follows it in AVET, are compared after opening instead of
  // sought by key.
  std::optional<Value> value_after_opening;
  std::optional<EntityId> check_e;
  uint64_t limit;
};

ClientResult<Scan> plan_scan(const tolvek_db::Db& db, uint8_t index, const std::vector<Edn>& components,
                             uint64_t limit) {
  if (components.size() > 3) return Err{ClientError::decode("at most three components")};
  if (index > kVaet) return Err{ClientError::decode("bad index " + std::to_string(index))};
  TOLVEK_TRY(Wanted wanted, convert(db, index, components));

  // Only a known attribute can be protected, and in VAET the value comes
  // before the attribute, where only references (never sealed) are sought.
  Scan scan{static_cast<tolvek_core::Index>(index),
            {},
            std::nullopt,
            std::nullopt,
            limit == 0 ? std::numeric_limits<uint64_t>::max() : limit};
  const bool after_opening = wanted.v && wanted.a && index != kVaet && db.schema().is_protected(*wanted.a);
  if (after_opening) {
    const bool e_before_v = index == kEavt || index == kAevt;
    scan.prefix = tolvek_db::key_prefix(scan.index, e_before_v ? wanted.e : std::nullopt, wanted.a, nullptr);
    if (!e_before_v) scan.check_e = wanted.e;
    scan.value_after_opening = std::move(wanted.v);
  } else {
    scan.prefix = tolvek_db::key_prefix(scan.index, wanted.e, wanted.a, wanted.v);
  }
  return scan;
}

ClientResult<std::vector<DatomRow>> run_scan(const tolvek_db::Db& db, const Scan& scan,
                                             const local::SharedHydrator& hydrator) {
  const tolvek_core::Schema& schema = db.schema();
  std::vector<DatomRow> rows;
  for (const auto& entry : db.datoms_prefix(scan.index, scan.prefix)) {
    if (rows.size() >= scan.limit) break;
    const tolvek_core::Datom& datom = *entry.value;
    if (scan.check_e && datom.e != *scan.check_e) continue;
    auto h = hydrator->hydrate(schema, db.interner(), datom.a, datom.e, datom.v);
    if (!h.ok()) return Err{ClientError::query(QueryError::Type(h.error().display()))};
    switch (h->kind()) {
      case tolvek_db::Hydrated::Kind::Hidden:
        continue;
      case tolvek_db::Hydrated::Kind::MissingKey:
        return Err{ClientError::query(QueryError::ProtectionClassLocked(h->missing_class()))};
      case tolvek_db::Hydrated::Kind::Value:
        break;
    }
    const Value& shown = h->get();
    if (scan.value_after_opening && !tolvek_query::exec::value_match(shown, *scan.value_after_opening))
      continue;
    rows.push_back(DatomRow{datom.e, datom.a, tolvek_edn::boundary::value_to_edn(db, shown, nullptr),
                            datom.tx.raw(), datom.added});
  }
  return rows;
}

}  // namespace

// The hydrator is asked for once the scan is planned: a call refused on its
// components never builds it.

asio::awaitable<ClientResult<std::vector<DatomRow>>> LocalDbBackend::async_datoms(ClientView view,
                                                                                  uint8_t index,
                                                                                  std::vector<Edn> components,
                                                                                  uint64_t limit) const {
  const tolvek_db::Db db = resolve(view);
  // Lookup refs among the components resolve through the indexes: built
  // without holding the worker in a wait.
  co_await db.async_build_indexes();
  auto scan = plan_scan(db, index, components, limit);
  if (!scan.ok()) co_return Err{std::move(scan).error()};
  auto h = co_await async_hydrator();
  if (!h.ok()) co_return Err{std::move(h).error()};
  co_return run_scan(db, *scan, *h);
}

}  // namespace tolvek_client
