#include "client/remote/remote_backend.h"

#include "client/query_shape.h"
#include "client/remote/render.h"
#include "client/remote/view_request.h"
#include "peer/server.h"
#include "protocol/codec.h"

namespace tolvek_client {

using tolvek_core::Err;
using tolvek_edn::Edn;
namespace pb = tolvek_protocol::pb;

namespace {

std::string payload(const Edn& value) {
  auto bytes = tolvek_protocol::encode_edn(value);
  return std::string(bytes.begin(), bytes.end());
}

tolvek_protocol::ByteView view_of(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Each request as it goes on the wire, and each answer's checks and
// decoding.

pb::QueryRequest query_request(const std::string& database, ClientView view, const Edn& query,
                               std::vector<Edn> inputs, std::optional<uint64_t> fuel) {
  pb::QueryRequest request;
  *request.add_dbs() = remote::view_spec(database, view);
  request.set_query(payload(query));
  request.set_args(payload(Edn::Vector(std::move(inputs))));
  request.set_fuel(fuel.value_or(0));
  return request;
}

// The chunks of a query read to the end of its stream, joined.
ClientResult<QueryResult> joined_query(const std::vector<pb::QueryResultChunk>& chunks) {
  const uint8_t shape = query_shape(chunks.empty() ? tolvek_query::FindSpec::Kind::Rel
                                                   : find_kind_of_wire_shape(chunks.front().shape()));
  auto joined = tolvek_peer::server::assemble_query_result(chunks);
  if (!joined.ok()) return Err{ClientError::decode(std::move(joined).error())};
  return QueryResult{std::move(joined).value(), shape};
}

pb::PullRequest pull_request(const std::string& database, ClientView view, const Edn& pattern,
                             const Edn& entity) {
  pb::PullRequest request;
  *request.mutable_db() = remote::view_spec(database, view);
  request.set_pattern(payload(pattern));
  request.set_entity(payload(entity));
  return request;
}

ClientResult<Edn> pulled(tolvek_protocol::CallResult<pb::PullResponse> response) {
  if (!response.ok()) return Err{ClientError::status(std::move(response).error())};
  auto result = tolvek_protocol::decode_edn(view_of(response->result()));
  if (!result.ok()) return Err{ClientError::codec(std::move(result).error())};
  return std::move(result).value();
}

pb::DatomsRequest datoms_request(const std::string& database, ClientView view, uint8_t index,
                                 std::vector<Edn> components, uint64_t limit) {
  pb::DatomsRequest request;
  *request.mutable_db() = remote::view_spec(database, view);
  request.set_index(std::string(remote::index_name(index)));
  request.set_components(payload(Edn::Vector(std::move(components))));
  request.set_limit(limit);
  return request;
}

// The rows of one Datoms call, decoded chunk by chunk as they arrive.
// Keyword ids are this call's own: every chunk decodes into one table,
// dropped with the call.
class DatomRows {
 public:
  ClientResult<void> add(const pb::DatomChunk& chunk) {
    // The rows are only shown, never indexed: any transaction entity is
    // rendered as it came.
    auto datoms =
        tolvek_protocol::decode_datoms(view_of(chunk.datoms()), interner_, tolvek_protocol::TxRange::Any);
    if (!datoms.ok()) return Err{ClientError::codec(std::move(datoms).error())};
    for (const tolvek_core::Datom& d : *datoms)
      rows_.push_back(DatomRow{d.e, d.a, renderer_.render(d.v), d.tx.raw(), d.added});
    return {};
  }

  std::vector<DatomRow> take() && { return std::move(rows_); }

 private:
  tolvek_core::KeywordInterner interner_;
  remote::ValueRenderer renderer_{interner_};
  std::vector<DatomRow> rows_;
};

pb::DbStatsRequest stats_request(const std::string& database, ClientView view) {
  pb::DbStatsRequest request;
  *request.mutable_db() = remote::view_spec(database, view);
  return request;
}

ClientResult<DbStats> stats_from(tolvek_protocol::CallResult<pb::DbStatsResponse> response) {
  if (!response.ok()) return Err{ClientError::status(std::move(response).error())};
  return DbStats{response->basis_t(), response->datom_count(), response->entity_count(),
                 response->attribute_count()};
}

}  // namespace

namespace {

asio::awaitable<ClientResult<QueryResult>> read_query(tolvek_protocol::PeerServerClient client,
                                                      pb::QueryRequest request) {
  auto stream = co_await client.async_query(std::move(request));
  if (!stream.ok()) co_return Err{ClientError::status(std::move(stream).error())};
  std::vector<pb::QueryResultChunk> chunks;
  for (;;) {
    auto item = co_await stream->async_next();
    if (!item.ok()) co_return Err{ClientError::status(std::move(item).error())};
    if (!item->has_value()) break;
    chunks.push_back(std::move(**item));
  }
  co_return joined_query(chunks);
}

asio::awaitable<ClientResult<std::vector<DatomRow>>> read_datoms(tolvek_protocol::PeerServerClient client,
                                                                 pb::DatomsRequest request) {
  auto stream = co_await client.async_datoms(std::move(request));
  if (!stream.ok()) co_return Err{ClientError::status(std::move(stream).error())};
  DatomRows rows;
  for (;;) {
    auto item = co_await stream->async_next();
    if (!item.ok()) co_return Err{ClientError::status(std::move(item).error())};
    if (!item->has_value()) break;
    auto added = rows.add(**item);
    if (!added.ok()) co_return Err{std::move(added).error()};
  }
  co_return std::move(rows).take();
}

}  // namespace

// Each read builds its request before the first suspension and never
// touches the backend after it: the coroutine owns the request, its
// arguments and the call. A stream is read with the runtime's throw at a
// cancelled co_await turned off, so a cancelled task still ends with the
// call's CANCELLED status rather than dropping the call between two reads.

asio::awaitable<ClientResult<QueryResult>> RemoteDbBackend::async_query(
    ClientView view, Edn query, std::vector<Edn> inputs, std::optional<uint64_t> fuel,
    const std::atomic<bool>* /*stop*/) const {
  pb::QueryRequest request = query_request(database_, view, query, std::move(inputs), fuel);
  auto reading = read_query(client_, std::move(request));
  co_return co_await tolvek_protocol::to_the_end(std::move(reading));
}

asio::awaitable<ClientResult<Edn>> RemoteDbBackend::async_pull(ClientView view, Edn pattern,
                                                               Edn entity) const {
  pb::PullRequest request = pull_request(database_, view, pattern, entity);
  auto call = client_.async_pull(std::move(request));
  auto response = co_await std::move(call);
  co_return pulled(std::move(response));
}

asio::awaitable<ClientResult<std::vector<DatomRow>>> RemoteDbBackend::async_datoms(
    ClientView view, uint8_t index, std::vector<Edn> components, uint64_t limit) const {
  pb::DatomsRequest request = datoms_request(database_, view, index, std::move(components), limit);
  auto reading = read_datoms(client_, std::move(request));
  co_return co_await tolvek_protocol::to_the_end(std::move(reading));
}

asio::awaitable<ClientResult<DbStats>> RemoteDbBackend::async_stats(ClientView view) const {
  pb::DbStatsRequest request = stats_request(database_, view);
  auto call = client_.async_db_stats(std::move(request));
  auto response = co_await std::move(call);
  co_return stats_from(std::move(response));
}

}  // namespace tolvek_client
