// A peer and backend that answer from memory, for the handle tests: the
// backend's stats report the view they were asked with, so a test can see
// which view a client database carries. Every operation answers at once,
// without suspending.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/peer.h"

namespace tolvek_ffi_test {

// Holds no state, and its methods are const, so one instance can serve any number of databases and
// threads. Queries, pulls and datoms ignore their arguments and give empty results.
class FakeBackend final : public tolvek_client::DbBackend {
 public:
  std::string_view db_name() const override { return "people"; }

  asio::awaitable<tolvek_client::ClientResult<tolvek_client::QueryResult>> async_query(
      tolvek_client::ClientView, tolvek_edn::Edn, std::vector<tolvek_edn::Edn>, std::optional<uint64_t>,
      const std::atomic<bool>*) const override {
    co_return tolvek_client::QueryResult{tolvek_edn::Edn::Nil(), 0};
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_edn::Edn>> async_pull(tolvek_client::ClientView,
                                                                           tolvek_edn::Edn,
                                                                           tolvek_edn::Edn) const override {
    co_return tolvek_edn::Edn::Nil();
  }
  asio::awaitable<tolvek_client::ClientResult<std::vector<tolvek_client::DatomRow>>> async_datoms(
      tolvek_client::ClientView, uint8_t, std::vector<tolvek_edn::Edn>, uint64_t) const override {
    co_return std::vector<tolvek_client::DatomRow>{};
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_client::DbStats>> async_stats(
      tolvek_client::ClientView view) const override {
    // The first field is the view's t() and the second its kind as a number, so two views that
    // differ in either can be told apart from the stats alone.
    co_return tolvek_client::DbStats{view.t(), static_cast<uint64_t>(view.kind()), 0, 0};
  }
};

class FakePeer final : public tolvek_client::Peer {
 public:
  // `on_destroy` runs in the destructor (to check which locks are held then).
  explicit FakePeer(std::function<void()> on_destroy = {})
      : backend_(std::make_shared<FakeBackend>()), on_destroy_(std::move(on_destroy)) {}
  // The callback runs before the members are destroyed, so the backend still exists at that point.
  // The check is needed because calling an empty std::function throws.
  ~FakePeer() override {
    if (on_destroy_) on_destroy_();
  }

  // Counts each call, which lets a test prove that a handle keeps the name instead of asking
  // again.
  std::string_view db_name() const override {
    name_asks_.fetch_add(1);
    return "people";
  }

  asio::awaitable<tolvek_client::ClientResult<tolvek_client::Db>> async_db() const override {
    // Every database shares the one backend and starts at the current view, so tests can compare
    // backends by pointer.
    co_return tolvek_client::Db(tolvek_client::ClientView::current(), backend_);
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_client::TransactReport>> async_transact(
      std::vector<tolvek_edn::Edn>) const override {
    // Always fails, with a Protocol error, so a test that transacts by accident does not pass
    // unnoticed.
    co_return tolvek_core::Err{tolvek_client::ClientError::protocol("not in this fake")};
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_client::Db>> async_sync() const override {
    co_return tolvek_client::Db(tolvek_client::ClientView::current(), backend_);
  }

  int name_asks() const { return name_asks_.load(); }
  // Returns a reference, so looking at the backend does not itself keep it alive. A test can take
  // a weak_ptr from it and watch for the release.
  const std::shared_ptr<const FakeBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<const FakeBackend> backend_;
  std::function<void()> on_destroy_;
  // Mutable because db_name is const, and atomic so that calls from several threads are counted
  // correctly.
  mutable std::atomic<int> name_asks_{0};
};

}  // namespace tolvek_ffi_test
