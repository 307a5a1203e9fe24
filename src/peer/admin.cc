/*
 * Opens a channel to one endpoint, then asks the catalog service behind it about a database's
 * storage. connect is the only public way to get an Admin, so storage_info always has a client to
 * call.
 */
#include "peer/admin.h"

#include "peer/channel.h"
#include "runtime/async_block_on.h"

namespace tolvek_peer {

using tolvek_core::Err;

tolvek_core::Result<Admin, PeerError> Admin::connect(const ConnectConfig& config,
                                                     const tolvek_runtime::CancelToken& cancel) {
  // front() on an empty vector is undefined, so this check must come first.
  if (config.endpoints.empty()) return Err{PeerError::protocol("no endpoints configured")};
  TOLVEK_TRY(auto channel, open_channel(config.endpoints.front(), config, cancel));
  return Admin(
      tolvek_protocol::CatalogClient(std::move(channel), tolvek_protocol::TokenInterceptor(config.token)));
}

tolvek_core::Result<tolvek_protocol::pb::GetStorageInfoResponse, PeerError> Admin::storage_info(
    const std::string& database, const tolvek_runtime::CancelToken& cancel) const {
  tolvek_protocol::pb::GetStorageInfoRequest request;
  request.set_database(database);
  // Waits on the calling thread for the awaitable form.
  auto outcome = tolvek_runtime::block_on(client_.async_get_storage_info(std::move(request), cancel));
  // There are two layers of failure: outcome tells whether the wait produced a response, and
  // response whether the call succeeded. Both become a status error.
  if (!outcome.ok()) return Err{PeerError::status(grpc::Status(grpc::StatusCode::CANCELLED, "CANCELLED"))};
  auto response = std::move(outcome).value();
  if (!response.ok()) return Err{PeerError::status(std::move(response).error())};
  return std::move(response).value();
}

}  // namespace tolvek_peer
