// HydratorSource: where a local backend gets the hydrator that opens
// protected values for readers. A live connection is one (one hydrator per
// connection, built on first use); FixedHydrator hands out one it was given.
//
// Ownership: shared by the peer and its backends. Thread safety:
// async_hydrator may be called from any number of threads at once;
// concurrent first callers of a connection wait for its one build without a
// thread.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "core/result.h"
#include "db/hydrator.h"
#include "peer/peer_error.h"

namespace tolvek_client::local {

using SharedHydrator = std::shared_ptr<const tolvek_db::Hydrator>;

class HydratorSource {
 public:
  virtual ~HydratorSource() = default;
  virtual asio::awaitable<tolvek_core::Result<SharedHydrator, tolvek_peer::PeerError>> async_hydrator()
      const = 0;
};

// Always the same hydrator.
class FixedHydrator final : public HydratorSource {
 public:
  explicit FixedHydrator(SharedHydrator hydrator) : hydrator_(std::move(hydrator)) {}
  // Answered at once, without suspending.
  asio::awaitable<tolvek_core::Result<SharedHydrator, tolvek_peer::PeerError>> async_hydrator()
      const override {
    co_return hydrator_;
  }

 private:
  SharedHydrator hydrator_;
};

}  // namespace tolvek_client::local
