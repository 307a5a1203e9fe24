/*
 * Turns the answer of async_query into a table, passing an error through unchanged.
 */
#include "client/backend.h"

#include <utility>

#include "client/query_shape.h"

namespace tolvek_client {

asio::awaitable<ClientResult<tolvek_query::ResultTable>> DbBackend::async_query_table(
    ClientView view, tolvek_edn::Edn query, std::vector<tolvek_edn::Edn> inputs, std::optional<uint64_t> fuel,
    const std::atomic<bool>* stop) const {
  auto call = async_query(view, std::move(query), std::move(inputs), fuel, stop);
  auto answer = co_await std::move(call);
  if (!answer.ok()) co_return tolvek_core::Err{std::move(answer.error())};
  // The shape is read and the value moved from separate members, so argument evaluation order does
  // not matter.
  co_return tolvek_query::ResultTable::whole(find_kind_of_shape(answer->shape), std::move(answer->edn));
}

}  // namespace tolvek_client
