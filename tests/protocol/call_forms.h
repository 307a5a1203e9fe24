// The client calls of a ClientFixture, each run to its end from the test's
// thread (common/run_to_end.h), so that one table of cases reads as plain
// calls; and a server stream read the same way, one item per `next`.
#pragma once

#include <optional>
#include <utility>

#include "common/run_to_end.h"
#include "protocol/client_fixture.h"

namespace tolvek_test {

// A server stream whose items are read from the test's thread.
template <class T>
class Stream {
 public:
  explicit Stream(tolvek_protocol::AsyncServerStream<T> s) : stream_(std::move(s)) {}

  tolvek_protocol::CallResult<std::optional<T>> next() { return run_to_end(stream_.async_next()); }

 private:
  tolvek_protocol::AsyncServerStream<T> stream_;
};

// The stream a streaming call answers, or the call's failure.
template <class T>
tolvek_protocol::CallResult<Stream<T>> opened(
    asio::awaitable<tolvek_protocol::CallResult<tolvek_protocol::AsyncServerStream<T>>> call) {
  auto s = run_to_end(std::move(call));
  if (!s.ok()) return tolvek_core::Err{std::move(s).error()};
  return Stream<T>(std::move(s).value());
}

class Calls {
 public:
  explicit Calls(ClientFixture& f) : f_(f) {}

  auto db_stats() { return run_to_end(f_.peer.async_db_stats({})); }
  auto pull() { return run_to_end(f_.peer.async_pull({})); }
  auto transact() { return run_to_end(f_.transactor.async_transact({})); }
  auto sync() { return run_to_end(f_.transactor.async_sync({})); }
  auto query() { return opened(f_.peer.async_query({})); }
  auto datoms() { return opened(f_.peer.async_datoms({})); }

 private:
  ClientFixture& f_;
};

}  // namespace tolvek_test
