// DbBackend: the interface behind every client database value. Two
// implementations: LocalDbBackend (in process, over a snapshot of a
// connection's database) and RemoteDbBackend (calls a peer server).
//
// Every reading operation takes the view first and owns its other
// arguments. The operations are awaitables for coroutines of the
// asynchronous runtime: a waiting one holds no thread. Cancelling the
// awaiting task ends a call in flight promptly; a local backend has nothing
// in flight to cancel.
//
// The queries also take a stop flag (may be null), borrowed for
// the call: a local backend evaluates the query synchronously on the
// calling worker, where no cancellation reaches it, and stops the
// evaluation once the flag is set (query/budget.h; the query then fails
// with its Cancelled error). A remote backend's call is cancelled through
// its task and ignores the flag.
//
// Ownership: held by shared reference; many client database values share
// one backend. Thread safety: backends are immutable; any number of
// operations may run at once from any threads.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/records.h"
#include "edn/edn.h"
#include "query/result_table.h"

namespace tolvek_client {

// Index numbers of `DbBackend::datoms`.
inline constexpr uint8_t kEavt = 0, kAevt = 1, kAvet = 2, kVaet = 3;

class DbBackend {
 public:
  virtual ~DbBackend() = default;

  virtual std::string_view db_name() const = 0;

  // `inputs` follow the database source in :in order; no fuel means no
  // limit.
  virtual asio::awaitable<ClientResult<QueryResult>> async_query(ClientView view, tolvek_edn::Edn query,
                                                                 std::vector<tolvek_edn::Edn> inputs,
                                                                 std::optional<uint64_t> fuel,
                                                                 const std::atomic<bool>* stop) const = 0;
  // async_query's result as a query::ResultTable. A backend without a
  // table form of its own (this default) answers async_query's value whole.
  virtual asio::awaitable<ClientResult<tolvek_query::ResultTable>> async_query_table(
      ClientView view, tolvek_edn::Edn query, std::vector<tolvek_edn::Edn> inputs,
      std::optional<uint64_t> fuel, const std::atomic<bool>* stop) const;
  // The pulled map of one entity designator.
  virtual asio::awaitable<ClientResult<tolvek_edn::Edn>> async_pull(ClientView view, tolvek_edn::Edn pattern,
                                                                    tolvek_edn::Edn entity) const = 0;
  // The datoms of index `index` (kEavt..kVaet) under the leading
  // `components` in the index's order, in index order; `limit` 0 means no
  // limit.
  virtual asio::awaitable<ClientResult<std::vector<DatomRow>>> async_datoms(
      ClientView view, uint8_t index, std::vector<tolvek_edn::Edn> components, uint64_t limit) const = 0;
  virtual asio::awaitable<ClientResult<DbStats>> async_stats(ClientView view) const = 0;
};

}  // namespace tolvek_client
