/*
 * Builds a connection's shared state and hands out copies of the client and of the database value,
 * each under its own lock, so a caller goes on working with its copy while a newer one is
 * installed.
 */
#include "peer/connection_state.h"

#include <utility>

namespace tolvek_peer {

// Of each watch pair only the sender is kept. The index basis starts at 0, whatever `basis_in` is.
Inner::Inner(ConnectConfig config_in, tolvek_runtime::Env env_in, std::optional<PeerState> state_in,
             std::uint64_t basis_in, tolvek_protocol::TransactorClient client, std::size_t endpoint)
    : config(std::move(config_in)),
      env(std::move(env_in)),
      state(std::move(state_in)),
      basis(tolvek_runtime::make_watch<std::uint64_t>(basis_in).first),
      index_basis(tolvek_runtime::make_watch<std::uint64_t>(0).first),
      endpoint_index(endpoint),
      client_(std::move(client)) {}

tolvek_protocol::TransactorClient Inner::client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

void Inner::replace_client(tolvek_protocol::TransactorClient client) {
  // The old client (and perhaps its channel) is released outside the lock.
  tolvek_protocol::TransactorClient old = std::move(client);
  {
    std::lock_guard lock(client_mu_);
    std::swap(client_, old);
  }
}

tolvek_db::Db Inner::db() const {
  std::shared_lock lock(state_mu);
  return state->db;
}

}  // namespace tolvek_peer
