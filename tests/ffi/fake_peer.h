// A peer and backend that answer from memory, for the handle tests: the
// backend's stats report the view they were asked with, so a test can see
// which view a client database carries. The awaitable forms answer at once
// with what the blocking ones answer.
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

class FakeBackend final : public tolvek_client::DbBackend {
 public:
  std::string_view db_name() const override { return "people"; }
  tolvek_client::ClientResult<tolvek_client::QueryResult> query(
      tolvek_client::ClientView, tolvek_edn::Edn, std::vector<tolvek_edn::Edn>, std::optional<uint64_t>,
      const tolvek_runtime::CancelToken&) const override {
    return tolvek_client::QueryResult{tolvek_edn::Edn::Nil(), 0};
  }
  tolvek_client::ClientResult<tolvek_edn::Edn> pull(tolvek_client::ClientView, tolvek_edn::Edn,
                                                    tolvek_edn::Edn,
                                                    const tolvek_runtime::CancelToken&) const override {
    return tolvek_edn::Edn::Nil();
  }
  tolvek_client::ClientResult<std::vector<tolvek_client::DatomRow>> datoms(
      tolvek_client::ClientView, uint8_t, std::vector<tolvek_edn::Edn>, uint64_t,
      const tolvek_runtime::CancelToken&) const override {
    return std::vector<tolvek_client::DatomRow>{};
  }
  tolvek_client::ClientResult<tolvek_client::DbStats> stats(
      tolvek_client::ClientView view, const tolvek_runtime::CancelToken&) const override {
    return tolvek_client::DbStats{view.t(), static_cast<uint64_t>(view.kind()), 0, 0};
  }

  asio::awaitable<tolvek_client::ClientResult<tolvek_client::QueryResult>> async_query(
      tolvek_client::ClientView view, tolvek_edn::Edn query, std::vector<tolvek_edn::Edn> inputs,
      std::optional<uint64_t> fuel, const std::atomic<bool>*,
      tolvek_runtime::CancelToken cancel) const override {
    co_return this->query(view, std::move(query), std::move(inputs), fuel, cancel);
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_edn::Edn>> async_pull(
      tolvek_client::ClientView view, tolvek_edn::Edn pattern, tolvek_edn::Edn entity,
      tolvek_runtime::CancelToken cancel) const override {
    co_return pull(view, std::move(pattern), std::move(entity), cancel);
  }
  asio::awaitable<tolvek_client::ClientResult<std::vector<tolvek_client::DatomRow>>> async_datoms(
      tolvek_client::ClientView view, uint8_t index, std::vector<tolvek_edn::Edn> components, uint64_t limit,
      tolvek_runtime::CancelToken cancel) const override {
    co_return datoms(view, index, std::move(components), limit, cancel);
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_client::DbStats>> async_stats(
      tolvek_client::ClientView view, tolvek_runtime::CancelToken cancel) const override {
    co_return stats(view, cancel);
  }
};

class FakePeer final : public tolvek_client::Peer {
 public:
  // `on_destroy` runs in the destructor (to check which locks are held then).
  explicit FakePeer(std::function<void()> on_destroy = {})
      : backend_(std::make_shared<FakeBackend>()), on_destroy_(std::move(on_destroy)) {}
  ~FakePeer() override {
    if (on_destroy_) on_destroy_();
  }

  std::string_view db_name() const override {
    name_asks_.fetch_add(1);
    return "people";
  }
  tolvek_client::ClientResult<tolvek_client::Db> db(const tolvek_runtime::CancelToken&) const override {
    return tolvek_client::Db(tolvek_client::ClientView::current(), backend_);
  }
  tolvek_client::ClientResult<tolvek_client::TransactReport> transact(
      std::vector<tolvek_edn::Edn>, const tolvek_runtime::CancelToken&) const override {
    return tolvek_core::Err{tolvek_client::ClientError::protocol("not in this fake")};
  }
  tolvek_client::ClientResult<tolvek_client::Db> sync(const tolvek_runtime::CancelToken& c) const override {
    return db(c);
  }

  asio::awaitable<tolvek_client::ClientResult<tolvek_client::Db>> async_db(
      tolvek_runtime::CancelToken cancel) const override {
    co_return db(cancel);
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_client::TransactReport>> async_transact(
      std::vector<tolvek_edn::Edn> forms, tolvek_runtime::CancelToken cancel) const override {
    co_return transact(std::move(forms), cancel);
  }
  asio::awaitable<tolvek_client::ClientResult<tolvek_client::Db>> async_sync(
      tolvek_runtime::CancelToken cancel) const override {
    co_return sync(cancel);
  }

  int name_asks() const { return name_asks_.load(); }
  const std::shared_ptr<const FakeBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<const FakeBackend> backend_;
  std::function<void()> on_destroy_;
  mutable std::atomic<int> name_asks_{0};
};

}  // namespace tolvek_ffi_test
