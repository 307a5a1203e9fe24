// HydratorSource: where a local backend gets the hydrator that opens
// protected values for readers. A live connection is one (one hydrator per
// connection, built on first use); FixedHydrator hands out one it was given.
//
// `async_hydrator` is the awaitable form; by default it answers what
// hydrator() does, called directly (a source that may wait overrides it).
//
// Ownership: shared by the peer and its backends. Thread safety: hydrator()
// may be called from any number of threads at once; concurrent first
// callers of a connection wait for its one build.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "core/result.h"
#include "db/hydrator.h"
#include "peer/peer_error.h"
#include "runtime/cancel.h"

namespace tolvek_client::local {

using SharedHydrator = std::shared_ptr<const tolvek_db::Hydrator>;

class HydratorSource {
 public:
  virtual ~HydratorSource() = default;
  virtual tolvek_core::Result<SharedHydrator, tolvek_peer::PeerError> hydrator(
      const tolvek_runtime::CancelToken& cancel) const = 0;
  virtual asio::awaitable<tolvek_core::Result<SharedHydrator, tolvek_peer::PeerError>> async_hydrator(
      tolvek_runtime::CancelToken cancel) const {
    co_return hydrator(cancel);
  }
};

// Always the same hydrator.
class FixedHydrator final : public HydratorSource {
 public:
  explicit FixedHydrator(SharedHydrator hydrator) : hydrator_(std::move(hydrator)) {}
  tolvek_core::Result<SharedHydrator, tolvek_peer::PeerError> hydrator(
      const tolvek_runtime::CancelToken&) const override {
    return hydrator_;
  }

 private:
  SharedHydrator hydrator_;
};

}  // namespace tolvek_client::local
