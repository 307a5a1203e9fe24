#include "client/local/local_backend.h"

#include <memory>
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

asio::awaitable<ClientResult<local::SharedHydrator>> LocalDbBackend::async_hydrator() const {
  auto h = co_await conn_->async_hydrator();
  if (!h.ok()) co_return Err{ClientError::peer(std::move(h).error())};
  co_return std::move(h).value();
}

namespace {

// A parsed query with the view's database and the caller's inputs bound to
// its :in list, ready to run. It borrows the database: that must outlive it.
struct BoundQuery {
  tolvek_query::Query query;
  std::vector<QInput> inputs;
};

ClientResult<BoundQuery> bind_query(const tolvek_db::Db& db, const Edn& query, std::vector<Edn> inputs) {
  auto parsed = tolvek_query::ast::parse_query(query);
  if (!parsed.ok()) return Err{ClientError::query(std::move(parsed).error())};
  BoundQuery out{std::move(parsed).value(), {}};
  std::vector<QInput>& bound = out.inputs;
  bound.reserve(out.query.in.size());
  bool has_source = false;
  size_t next = 0;
  for (const InSpec& spec : out.query.in) {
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
  if (out.query.in.empty()) bound.push_back(QInput::Db(db));
  return out;
}

tolvek_query::ExecOptions options_of(std::optional<uint64_t> fuel, const std::atomic<bool>* stop,
                                     local::SharedHydrator hydrator) {
  tolvek_query::ExecOptions options;
  options.fuel = fuel;
  options.stop = stop;
  options.hydrator = std::move(hydrator);
  return options;
}

ClientResult<QueryResult> run_query(const BoundQuery& bound, tolvek_query::ExecOptions options) {
  auto out = tolvek_query::run(bound.query, std::span<const QInput>(bound.inputs), std::move(options));
  if (!out.ok()) return Err{ClientError::query(std::move(out).error())};
  return QueryResult{std::move(out->result), query_shape(bound.query.find.kind())};
}

ClientResult<Edn> pull_entity(const tolvek_db::Db& db, const Edn& pattern, tolvek_core::EntityId e,
                              const local::SharedHydrator& hydrator) {
  auto pulled = tolvek_query::pull::pull_with(db, pattern, e, hydrator.get());
  if (!pulled.ok()) return Err{ClientError::query(std::move(pulled).error())};
  return std::move(pulled).value();
}

}  // namespace

// Every read prepares what needs no hydrator first (parse, bind, resolve)
// and asks for the hydrator only once that has succeeded: a read refused on
// its arguments never builds it.

// A query bound to its view's database, with what its evaluation needs.
// The bound inputs point at the database, which the heap keeps in place
// while the prepared query moves.
struct LocalDbBackend::PreparedQuery {
  std::unique_ptr<const tolvek_db::Db> db;
  BoundQuery bound;
  tolvek_query::ExecOptions options;
};

asio::awaitable<ClientResult<LocalDbBackend::PreparedQuery>> LocalDbBackend::async_prepare_query(
    ClientView view, Edn query, std::vector<Edn> inputs, std::optional<uint64_t> fuel,
    const std::atomic<bool>* stop) const {
  auto db = std::make_unique<const tolvek_db::Db>(resolve(view));
  auto bound = bind_query(*db, query, std::move(inputs));
  if (!bound.ok()) co_return Err{std::move(bound).error()};
  auto h = co_await async_hydrator();
  if (!h.ok()) co_return Err{std::move(h).error()};
  co_await db->async_build_stats();
  co_return PreparedQuery{std::move(db), std::move(bound).value(),
                          options_of(fuel, stop, std::move(h).value())};
}

asio::awaitable<ClientResult<QueryResult>> LocalDbBackend::async_query(ClientView view, Edn query,
                                                                       std::vector<Edn> inputs,
                                                                       std::optional<uint64_t> fuel,
                                                                       const std::atomic<bool>* stop) const {
  auto prepared = co_await async_prepare_query(view, std::move(query), std::move(inputs), fuel, stop);
  if (!prepared.ok()) co_return Err{std::move(prepared).error()};
  co_return run_query(prepared->bound, std::move(prepared->options));
}

asio::awaitable<ClientResult<tolvek_query::ResultTable>> LocalDbBackend::async_query_table(
    ClientView view, Edn query, std::vector<Edn> inputs, std::optional<uint64_t> fuel,
    const std::atomic<bool>* stop) const {
  auto prepared = co_await async_prepare_query(view, std::move(query), std::move(inputs), fuel, stop);
  if (!prepared.ok()) co_return Err{std::move(prepared).error()};
  auto out = tolvek_query::run_table(prepared->bound.query, std::span<const QInput>(prepared->bound.inputs),
                                     std::move(prepared->options));
  if (!out.ok()) co_return Err{ClientError::query(std::move(out).error())};
  co_return std::move(out->result);
}

asio::awaitable<ClientResult<Edn>> LocalDbBackend::async_pull(ClientView view, Edn pattern,
                                                              Edn entity) const {
  const tolvek_db::Db db = resolve(view);
  // A lookup ref resolves through the indexes: built without holding the
  // worker in a wait.
  co_await db.async_build_indexes();
  auto e = local::resolve_eid(db, entity);
  if (!e.ok()) co_return Err{std::move(e).error()};
  auto h = co_await async_hydrator();
  if (!h.ok()) co_return Err{std::move(h).error()};
  co_return pull_entity(db, pattern, *e, *h);
}

namespace {

DbStats stats_of(const tolvek_db::Db& db) {
  const tolvek_db::DbCounts counts = db.stats();
  return DbStats{db.basis_t(), counts.datoms, counts.entities, counts.attributes};
}

}  // namespace

asio::awaitable<ClientResult<DbStats>> LocalDbBackend::async_stats(ClientView view) const {
  const tolvek_db::Db db = resolve(view);
  co_await db.async_build_stats();
  co_return stats_of(db);
}

}  // namespace tolvek_client
