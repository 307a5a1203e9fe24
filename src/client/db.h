// tolvek_client::Db: a client database value, a view over a shared backend.
//
// with_view makes a new value with the given view over the same backend:
// views replace, never stack (as-of taken from a since value is a plain
// as-of). The four reads pass the value's own view to the backend and
// answer exactly what it answers.
//
// Ownership: copying shares the backend. Thread safety: an immutable value;
// the backend may be used from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client/backend.h"
#include "client/records.h"
#include "edn/edn.h"

namespace tolvek_client {

class Db {
 public:
  Db(ClientView view, std::shared_ptr<const DbBackend> backend) : view_(view), backend_(std::move(backend)) {}

  const ClientView& view() const { return view_; }
  const std::shared_ptr<const DbBackend>& backend() const { return backend_; }

  // The same backend under `view`, replacing this value's view.
  Db with_view(ClientView view) const { return Db(view, backend_); }

  // `stop` (may be null): the query's stop flag (backend.h).
  asio::awaitable<ClientResult<QueryResult>> async_query_edn_with_fuel(
      tolvek_edn::Edn query, std::vector<tolvek_edn::Edn> inputs, std::optional<uint64_t> fuel,
      const std::atomic<bool>* stop = nullptr) const {
    return backend_->async_query(view_, std::move(query), std::move(inputs), fuel, stop);
  }
  asio::awaitable<ClientResult<tolvek_query::ResultTable>> async_query_table_with_fuel(
      tolvek_edn::Edn query, std::vector<tolvek_edn::Edn> inputs, std::optional<uint64_t> fuel,
      const std::atomic<bool>* stop = nullptr) const {
    return backend_->async_query_table(view_, std::move(query), std::move(inputs), fuel, stop);
  }
  asio::awaitable<ClientResult<tolvek_edn::Edn>> async_pull_edn(tolvek_edn::Edn pattern,
                                                                tolvek_edn::Edn entity) const {
    return backend_->async_pull(view_, std::move(pattern), std::move(entity));
  }
  asio::awaitable<ClientResult<std::vector<DatomRow>>> async_datoms(uint8_t index,
                                                                    std::vector<tolvek_edn::Edn> components,
                                                                    uint64_t limit) const {
    return backend_->async_datoms(view_, index, std::move(components), limit);
  }
  asio::awaitable<ClientResult<DbStats>> async_stats() const { return backend_->async_stats(view_); }

 private:
  ClientView view_;
  std::shared_ptr<const DbBackend> backend_;
};

}  // namespace tolvek_client
