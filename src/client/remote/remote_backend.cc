#include "client/remote/remote_backend.h"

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

uint8_t find_shape(int32_t wire) {
  switch (wire) {
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

ClientResult<QueryResult> RemoteDbBackend::query(ClientView view, Edn query, std::vector<Edn> inputs,
                                                 std::optional<uint64_t> fuel,
                                                 const tolvek_runtime::CancelToken& cancel) const {
  pb::QueryRequest request;
  *request.add_dbs() = remote::view_spec(database_, view);
  request.set_query(payload(query));
  request.set_args(payload(Edn::Vector(std::move(inputs))));
  request.set_fuel(fuel.value_or(0));
  const tolvek_protocol::PeerServerClient client = client_;
  auto stream = client.query(request, cancel);
  if (!stream.ok()) return Err{ClientError::status(std::move(stream).error())};
  std::vector<pb::QueryResultChunk> chunks;
  for (;;) {
    auto item = stream->next();
    if (!item.ok()) return Err{ClientError::status(std::move(item).error())};
    if (!item->has_value()) break;
    chunks.push_back(std::move(**item));
  }
  const uint8_t shape = chunks.empty() ? 0 : find_shape(chunks.front().shape());
  auto joined = tolvek_peer::server::assemble_query_result(chunks);
  if (!joined.ok()) return Err{ClientError::decode(std::move(joined).error())};
  return QueryResult{std::move(joined).value(), shape};
}

ClientResult<Edn> RemoteDbBackend::pull(ClientView view, Edn pattern, Edn entity,
                                        const tolvek_runtime::CancelToken& cancel) const {
  pb::PullRequest request;
  *request.mutable_db() = remote::view_spec(database_, view);
  request.set_pattern(payload(pattern));
  request.set_entity(payload(entity));
  const tolvek_protocol::PeerServerClient client = client_;
  auto response = client.pull(request, cancel);
  if (!response.ok()) return Err{ClientError::status(std::move(response).error())};
  auto result = tolvek_protocol::decode_edn(view_of(response->result()));
  if (!result.ok()) return Err{ClientError::codec(std::move(result).error())};
  return std::move(result).value();
}

ClientResult<std::vector<DatomRow>> RemoteDbBackend::datoms(ClientView view, uint8_t index,
                                                            std::vector<Edn> components, uint64_t limit,
                                                            const tolvek_runtime::CancelToken& cancel) const {
  pb::DatomsRequest request;
  *request.mutable_db() = remote::view_spec(database_, view);
  request.set_index(std::string(remote::index_name(index)));
  request.set_components(payload(Edn::Vector(std::move(components))));
  request.set_limit(limit);
  const tolvek_protocol::PeerServerClient client = client_;
  auto stream = client.datoms(request, cancel);
  if (!stream.ok()) return Err{ClientError::status(std::move(stream).error())};
  // Keyword ids are this call's own: every chunk decodes into one table,
  // dropped with the call.
  tolvek_core::KeywordInterner interner;
  remote::ValueRenderer renderer(interner);
  std::vector<DatomRow> rows;
  for (;;) {
    auto item = stream->next();
    if (!item.ok()) return Err{ClientError::status(std::move(item).error())};
    if (!item->has_value()) break;
    // The rows are only shown, never indexed: any transaction entity is
    // rendered as it came.
    auto datoms =
        tolvek_protocol::decode_datoms(view_of((*item)->datoms()), interner, tolvek_protocol::TxRange::Any);
    if (!datoms.ok()) return Err{ClientError::codec(std::move(datoms).error())};
    for (const tolvek_core::Datom& d : *datoms)
      rows.push_back(DatomRow{d.e, d.a, renderer.render(d.v), d.tx.raw(), d.added});
  }
  return rows;
}

ClientResult<DbStats> RemoteDbBackend::stats(ClientView view,
                                             const tolvek_runtime::CancelToken& cancel) const {
  pb::DbStatsRequest request;
  *request.mutable_db() = remote::view_spec(database_, view);
  const tolvek_protocol::PeerServerClient client = client_;
  auto response = client.db_stats(request, cancel);
  if (!response.ok()) return Err{ClientError::status(std::move(response).error())};
  return DbStats{response->basis_t(), response->datom_count(), response->entity_count(),
                 response->attribute_count()};
}

}  // namespace tolvek_client
