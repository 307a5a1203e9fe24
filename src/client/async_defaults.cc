// The default awaitable forms of Peer and DbBackend: the blocking call on a
// thread of its own.
//
// Each call is named before it is awaited: GCC 12 destroys a lambda written
// inside a co_await expression twice (scripts/check-coroutine-lambdas).
#include <utility>

#include "client/backend.h"
#include "client/peer.h"
#include "runtime/async_thread.h"

namespace tolvek_client {

using tolvek_runtime::CancelToken;
using tolvek_runtime::run_on_thread;

// The closure holds a bare `this`, so the peer must stay alive until the awaitable finishes. That
// includes the time before it is first awaited, because an asio awaitable does not start its body
// earlier.
asio::awaitable<ClientResult<Db>> Peer::async_db(CancelToken cancel) const {
  // The blocking call gets the token it is handed as an argument; `cancel` itself is moved into
  // run_on_thread below.
  auto call = [this](const CancelToken& token) { return db(token); };
  co_return co_await run_on_thread(std::move(call), std::move(cancel));
}

asio::awaitable<ClientResult<TransactReport>> Peer::async_transact(std::vector<tolvek_edn::Edn> forms,
                                                                   CancelToken cancel) const {
  // The forms move from the coroutine's parameter into the closure, which then owns them.
  // `mutable` lets them be moved out again; in a const closure std::move would copy the whole
  // vector.
  auto call = [this, forms = std::move(forms)](const CancelToken& token) mutable {
    // Empties the captured forms, so the closure is good for a single call.
    return transact(std::move(forms), token);
  };
  co_return co_await run_on_thread(std::move(call), std::move(cancel));
}

asio::awaitable<ClientResult<Db>> Peer::async_sync(CancelToken cancel) const {
  auto call = [this](const CancelToken& token) { return sync(token); };
  co_return co_await run_on_thread(std::move(call), std::move(cancel));
}

asio::awaitable<ClientResult<QueryResult>> DbBackend::async_query(ClientView view, tolvek_edn::Edn query,
                                                                  std::vector<tolvek_edn::Edn> inputs,
                                                                  std::optional<uint64_t> fuel,
                                                                  CancelToken cancel) const {
  // `view` and `fuel` are copied while the query and inputs move in, so no argument is captured by
  // reference.
  auto call = [this, view, query = std::move(query), inputs = std::move(inputs),
               fuel](const CancelToken& token) mutable {
    // `this->` is required: the captured `query` hides the member function of that name.
    return this->query(view, std::move(query), std::move(inputs), fuel, token);
  };
  co_return co_await run_on_thread(std::move(call), std::move(cancel));
}

asio::awaitable<ClientResult<tolvek_edn::Edn>> DbBackend::async_pull(ClientView view, tolvek_edn::Edn pattern,
                                                                     tolvek_edn::Edn entity,
                                                                     CancelToken cancel) const {
  auto call = [this, view, pattern = std::move(pattern),
               entity = std::move(entity)](const CancelToken& token) mutable {
    // Single use again: pattern and entity leave the closure here.
    return pull(view, std::move(pattern), std::move(entity), token);
  };
  co_return co_await run_on_thread(std::move(call), std::move(cancel));
}

asio::awaitable<ClientResult<std::vector<DatomRow>>> DbBackend::async_datoms(
    ClientView view, uint8_t index, std::vector<tolvek_edn::Edn> components, uint64_t limit,
    CancelToken cancel) const {
  // `index` and `limit` are not checked here; a number past kVaet reaches datoms() as given.
  auto call = [this, view, index, components = std::move(components),
               limit](const CancelToken& token) mutable {
    return datoms(view, index, std::move(components), limit, token);
  };
  co_return co_await run_on_thread(std::move(call), std::move(cancel));
}

asio::awaitable<ClientResult<DbStats>> DbBackend::async_stats(ClientView view, CancelToken cancel) const {
  // No `mutable` here, since nothing is moved out of the closure.
  auto call = [this, view](const CancelToken& token) { return stats(view, token); };
  co_return co_await run_on_thread(std::move(call), std::move(cancel));
}

}  // namespace tolvek_client
