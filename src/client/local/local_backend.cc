#include "client/local/local_backend.h"

#include <span>
#include <type_traits>

#include "client/local/resolve_eid.h"
#include "client/query_shape.h"
#include "query/engine.h"

namespace tolvek_client {

using tolvek_core::Err;
using tolvek_edn::Edn;
using tolvek_query::InSpec;
using tolvek_query::QInput;
using tolvek_query::QueryError;

tolvek_db::Db LocalDbBackend::resolve(ClientView view) const {
  switch (view.kind()) {
    case ClientView::Kind::Current:
      return db_;
    case ClientView::Kind::AsOf:
      return db_.as_of(view.t());
    case ClientView::Kind::Since:
      return db_.since(view.t());
    case ClientView::Kind::History:
      return db_.history();
    case ClientView::Kind::AsOfInstant:
      return db_.as_of_instant(view.instant());
    case ClientView::Kind::SinceInstant:
      return db_.since_instant(view.instant());
  }
  return db_;
}

ClientResult<local::SharedHydrator> LocalDbBackend::hydrator(
    const tolvek_runtime::CancelToken& cancel) const {
  auto h = conn_->hydrator(cancel);
  if (!h.ok()) return Err{ClientError::peer(std::move(h).error())};
  return std::move(h).value();
}

asio::awaitable<ClientResult<local::SharedHydrator>> LocalDbBackend::async_hydrator(
    tolvek_runtime::CancelToken cancel) const {
  auto h = co_await conn_->async_hydrator(std::move(cancel));
  if (!h.ok()) co_return Err{ClientError::peer(std::move(h).error())};
  co_return std::move(h).value();
}

ClientResult<QueryResult> LocalDbBackend::query(ClientView view, Edn query, std::vector<Edn> inputs,
                                                std::optional<uint64_t> fuel,
                                                const tolvek_runtime::CancelToken& cancel) const {
  return query_with(resolve(view), std::move(query), std::move(inputs), fuel, nullptr,
                    [&] { return hydrator(cancel); });
}

asio::awaitable<ClientResult<QueryResult>> LocalDbBackend::async_query(
    ClientView view, Edn query, std::vector<Edn> inputs, std::optional<uint64_t> fuel,
    const std::atomic<bool>* stop, tolvek_runtime::CancelToken cancel) const {
  auto h = co_await async_hydrator(std::move(cancel));
  const tolvek_db::Db db = resolve(view);
  co_await db.async_build_stats();
  co_return query_with(db, std::move(query), std::move(inputs), fuel, stop, [&] { return std::move(h); });
}

namespace {

// Parses `query`, binds the database of the view and the inputs, and
// answers run(parsed, bound inputs, options), a ClientResult.
template <class Getter, class Run>
auto evaluate(const tolvek_db::Db& db, const Edn& query, std::vector<Edn> inputs,
              std::optional<uint64_t> fuel, const std::atomic<bool>* stop, const Getter& get_hydrator,
              const Run& run) -> std::invoke_result_t<const Run&, const tolvek_query::Query&,
                                                      std::span<const QInput>, tolvek_query::ExecOptions> {
  auto parsed = tolvek_query::ast::parse_query(query);
  if (!parsed.ok()) return Err{ClientError::query(std::move(parsed).error())};
  const tolvek_query::Query& q = *parsed;

  std::vector<QInput> bound;
  bound.reserve(q.in.size());
  bool has_source = false;
  size_t next = 0;
  for (const InSpec& spec : q.in) {
    if (spec.kind == InSpec::Kind::Db) {
      if (has_source)
        return Err{
            ClientError::query(QueryError::Arity("the local fluent API binds a single database source"))};
      has_source = true;
      bound.push_back(QInput::Db(db));
    } else {
      if (next == inputs.size())
        return Err{ClientError::query(QueryError::Arity("query needs more arguments"))};
      bound.push_back(QInput::Edn(std::move(inputs[next++])));
    }
  }
  // The parser gives a query without :in the source $; this keeps the rule
  // for any parsed form that arrives without one.
  if (q.in.empty()) bound.push_back(QInput::Db(db));

  TOLVEK_TRY(auto hydrator, get_hydrator());
  tolvek_query::ExecOptions options;
  options.fuel = fuel;
  options.stop = stop;
  options.hydrator = std::move(hydrator);
  return run(q, std::span<const QInput>(bound), std::move(options));
}

}  // namespace

ClientResult<QueryResult> LocalDbBackend::query_with(const tolvek_db::Db& db, Edn query,
                                                     std::vector<Edn> inputs, std::optional<uint64_t> fuel,
                                                     const std::atomic<bool>* stop,
                                                     const HydratorGetter& get_hydrator) const {
  const auto run = [](const tolvek_query::Query& q, std::span<const QInput> bound,
                      tolvek_query::ExecOptions options) -> ClientResult<QueryResult> {
    auto out = tolvek_query::run(q, bound, std::move(options));
    if (!out.ok()) return Err{ClientError::query(std::move(out).error())};
    return QueryResult{std::move(out->result), query_shape(q.find.kind())};
  };
  return evaluate(db, query, std::move(inputs), fuel, stop, get_hydrator, run);
}

asio::awaitable<ClientResult<tolvek_query::ResultTable>> LocalDbBackend::async_query_table(
    ClientView view, Edn query, std::vector<Edn> inputs, std::optional<uint64_t> fuel,
    const std::atomic<bool>* stop, tolvek_runtime::CancelToken cancel) const {
  auto h = co_await async_hydrator(std::move(cancel));
  const tolvek_db::Db db = resolve(view);
  co_await db.async_build_stats();
  const auto run = [](const tolvek_query::Query& q, std::span<const QInput> bound,
                      tolvek_query::ExecOptions options) -> ClientResult<tolvek_query::ResultTable> {
    auto out = tolvek_query::run_table(q, bound, std::move(options));
    if (!out.ok()) return Err{ClientError::query(std::move(out).error())};
    return std::move(out->result);
  };
  auto out = evaluate(
      db, query, std::move(inputs), fuel, stop, [&] { return std::move(h); }, run);
  if (!out.ok()) co_return Err{std::move(out).error()};
  co_return std::move(*out);
}

ClientResult<Edn> LocalDbBackend::pull(ClientView view, Edn pattern, Edn entity,
                                       const tolvek_runtime::CancelToken& cancel) const {
  return pull_with(resolve(view), std::move(pattern), std::move(entity), [&] { return hydrator(cancel); });
}

asio::awaitable<ClientResult<Edn>> LocalDbBackend::async_pull(ClientView view, Edn pattern, Edn entity,
                                                              tolvek_runtime::CancelToken cancel) const {
  auto h = co_await async_hydrator(std::move(cancel));
  const tolvek_db::Db db = resolve(view);
  co_await db.async_build_indexes();
  co_return pull_with(db, std::move(pattern), std::move(entity), [&] { return std::move(h); });
}

asio::awaitable<ClientResult<std::vector<DatomRow>>> LocalDbBackend::async_datoms(
    ClientView view, uint8_t index, std::vector<Edn> components, uint64_t limit,
    tolvek_runtime::CancelToken cancel) const {
  auto h = co_await async_hydrator(std::move(cancel));
  const tolvek_db::Db db = resolve(view);
  co_await db.async_build_indexes();
  co_return datoms_with(db, index, std::move(components), limit, [&] { return std::move(h); });
}

ClientResult<Edn> LocalDbBackend::pull_with(const tolvek_db::Db& db, Edn pattern, Edn entity,
                                            const HydratorGetter& get_hydrator) const {
  TOLVEK_TRY(auto e, local::resolve_eid(db, entity));
  TOLVEK_TRY(auto hydrator, get_hydrator());
  auto pulled = tolvek_query::pull::pull_with(db, pattern, e, hydrator.get());
  if (!pulled.ok()) return Err{ClientError::query(std::move(pulled).error())};
  return std::move(pulled).value();
}

namespace {

DbStats stats_of(const tolvek_db::Db& db) {
  const tolvek_db::DbCounts counts = db.stats();
  return DbStats{db.basis_t(), counts.datoms, counts.entities, counts.attributes};
}

}  // namespace

ClientResult<DbStats> LocalDbBackend::stats(ClientView view, const tolvek_runtime::CancelToken&) const {
  return stats_of(resolve(view));
}

asio::awaitable<ClientResult<DbStats>> LocalDbBackend::async_stats(ClientView view,
                                                                   tolvek_runtime::CancelToken) const {
  const tolvek_db::Db db = resolve(view);
  co_await db.async_build_stats();
  co_return stats_of(db);
}

}  // namespace tolvek_client
