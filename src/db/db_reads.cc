// Index and statistics reads of a database value: the lazily filled cells,
// and their awaitable builds for coroutines.
#include <utility>

#include "db/database.h"
#include "db/db_cells.h"

namespace tolvek_db {

using tolvek_core::DatomRef;
using tolvek_core::EntityId;
using tolvek_core::Index;
using tolvek_core::Value;

Indexes Db::build_view_indexes() const {
  // Built for the effective view: the cell may be shared by views that show
  // the same data, and whichever fills it must fill it the same way (an
  // AsOf(basis) view does not drop a datom whose own tx word is later).
  return build_indexes(recorded_, effective_view(view_, basis_t_), *schema_);
}

const Indexes& Db::indexes() const {
  return indexes_->get_or_init([this] { return build_view_indexes(); });
}

asio::awaitable<void> Db::async_build_indexes() const {
  // The frame's own copy keeps the cell and the log alive across the wait.
  const Db self = *this;
  auto build = [&self] { return self.build_view_indexes(); };
  co_await self.indexes_->async_get_or_init(build);
}

Db::Scan Db::datoms_prefix(Index index, std::string_view prefix) const {
  const size_t n = index_number(index);
  if (n >= 4) return Scan{};  // no such index: nothing to scan
  return Scan{indexes()[n].prefix(prefix)};
}

std::optional<EntityId> Db::lookup(EntityId a, const Value& v) const {
  const Indexes& maps = indexes();
  if (avet_covered(*schema_, a)) {
    const std::string prefix = key_prefix(Index::Avet, std::nullopt, a, &v);
    auto it = maps[index_number(Index::Avet)].lower_bound(prefix);
    if (it != maps[index_number(Index::Avet)].end() && starts_with_bytes(it.key(), prefix))
      return it.value()->e;
    return std::nullopt;
  }
  const std::string prefix = key_prefix(Index::Aevt, std::nullopt, a, nullptr);
  for (auto entry : maps[index_number(Index::Aevt)].prefix(prefix))
    if (entry.value->v == v) return entry.value->e;
  return std::nullopt;
}

std::vector<Value> Db::values(EntityId e, EntityId a) const {
  std::vector<Value> out;
  for (auto entry : datoms_prefix(Index::Eavt, key_prefix(Index::Eavt, e, a, nullptr)))
    out.push_back(entry.value->v);
  return out;
}

ViewStats Db::build_view_stats() const {
  // Only a current view is ever extended by a transaction, so only it
  // keeps the counts a derivation needs.
  const bool current = effective_view(view_, basis_t_) == DbView::Current();
  return compute_stats(indexes(), *schema_, view_.kind() == DbView::Kind::History, current);
}

const ViewStats& Db::view_stats() const {
  return stats_->get_or_init([this] { return build_view_stats(); });
}

asio::awaitable<void> Db::async_build_stats() const {
  const Db self = *this;
  // The statistics are computed from the indexes, which are awaited first
  // so that computing them never waits.
  co_await self.async_build_indexes();
  auto build = [&self] { return self.build_view_stats(); };
  co_await self.stats_->async_get_or_init(build);
}

const PlannerStats& Db::planner_stats() const { return view_stats().stats; }

DbCounts Db::stats() const {
  const PlannerStats& s = planner_stats();
  return DbCounts{s.total_datoms, s.entity_count, s.per_attr.size()};
}

}  // namespace tolvek_db
