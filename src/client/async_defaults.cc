// The default awaitable forms of Peer and DbBackend: the blocking call on a
// thread of its own.
#include <utility>

#include "client/backend.h"
#include "client/peer.h"
#include "runtime/async_thread.h"

namespace tolvek_client {

using tolvek_runtime::CancelToken;
using tolvek_runtime::run_on_thread;

asio::awaitable<ClientResult<Db>> Peer::async_db(CancelToken cancel) const {
  co_return co_await run_on_thread([this](const CancelToken& token) { return db(token); }, std::move(cancel));
}

asio::awaitable<ClientResult<TransactReport>> Peer::async_transact(std::vector<tolvek_edn::Edn> forms,
                                                                   CancelToken cancel) const {
  co_return co_await run_on_thread(
      [this, forms = std::move(forms)](const CancelToken& token) mutable {
        return transact(std::move(forms), token);
      },
      std::move(cancel));
}

asio::awaitable<ClientResult<Db>> Peer::async_sync(CancelToken cancel) const {
  co_return co_await run_on_thread([this](const CancelToken& token) { return sync(token); },
                                   std::move(cancel));
}

asio::awaitable<ClientResult<QueryResult>> DbBackend::async_query(ClientView view, tolvek_edn::Edn query,
                                                                  std::vector<tolvek_edn::Edn> inputs,
                                                                  std::optional<uint64_t> fuel,
                                                                  CancelToken cancel) const {
  co_return co_await run_on_thread(
      [this, view, query = std::move(query), inputs = std::move(inputs),
       fuel](const CancelToken& token) mutable {
        return this->query(view, std::move(query), std::move(inputs), fuel, token);
      },
      std::move(cancel));
}

asio::awaitable<ClientResult<tolvek_edn::Edn>> DbBackend::async_pull(ClientView view, tolvek_edn::Edn pattern,
                                                                     tolvek_edn::Edn entity,
                                                                     CancelToken cancel) const {
  co_return co_await run_on_thread(
      [this, view, pattern = std::move(pattern),
       entity = std::move(entity)](const CancelToken& token) mutable {
        return pull(view, std::move(pattern), std::move(entity), token);
      },
      std::move(cancel));
}

asio::awaitable<ClientResult<std::vector<DatomRow>>> DbBackend::async_datoms(
    ClientView view, uint8_t index, std::vector<tolvek_edn::Edn> components, uint64_t limit,
    CancelToken cancel) const {
  co_return co_await run_on_thread(
      [this, view, index, components = std::move(components), limit](const CancelToken& token) mutable {
        return datoms(view, index, std::move(components), limit, token);
      },
      std::move(cancel));
}

asio::awaitable<ClientResult<DbStats>> DbBackend::async_stats(ClientView view, CancelToken cancel) const {
  co_return co_await run_on_thread([this, view](const CancelToken& token) { return stats(view, token); },
                                   std::move(cancel));
}

}  // namespace tolvek_client
