// The client calls of a ClientFixture through either form, blocking or
// awaitable, so one table of cases checks both. The awaitable form runs to
// its end from the test's thread (common/run_to_end.h).
#pragma once

#include <utility>
#include <variant>

#include "common/run_to_end.h"
#include "protocol/client_fixture.h"

namespace tolvek_test {

enum class CallForm { kBlocking, kAwaitable };

inline const char* form_name(const testing::TestParamInfo<CallForm>& info) {
  return info.param == CallForm::kBlocking ? "Blocking" : "Awaitable";
}

// A server stream of either form.
template <class T>
class AnyStream {
 public:
  explicit AnyStream(tolvek_protocol::ServerStream<T> s) : stream_(std::move(s)) {}
  explicit AnyStream(tolvek_protocol::AsyncServerStream<T> s) : stream_(std::move(s)) {}

  tolvek_protocol::CallResult<std::optional<T>> next() {
    if (auto* s = std::get_if<tolvek_protocol::ServerStream<T>>(&stream_)) return s->next();
    return run_to_end(std::get<tolvek_protocol::AsyncServerStream<T>>(stream_).async_next());
  }

 private:
  std::variant<tolvek_protocol::ServerStream<T>, tolvek_protocol::AsyncServerStream<T>> stream_;
};

class FormCalls {
 public:
  FormCalls(ClientFixture& f, CallForm form) : f_(f), form_(form) {}

  template <class Blocking, class Async>
  auto unary(Blocking blocking, Async async) {
    return form_ == CallForm::kBlocking ? blocking() : run_to_end(async());
  }

  template <class T, class Blocking, class Async>
  tolvek_protocol::CallResult<AnyStream<T>> stream(Blocking blocking, Async async) {
    if (form_ == CallForm::kBlocking) {
      auto s = blocking();
      if (!s.ok()) return tolvek_core::Err{std::move(s).error()};
      return AnyStream<T>(std::move(s).value());
    }
    auto s = run_to_end(async());
    if (!s.ok()) return tolvek_core::Err{std::move(s).error()};
    return AnyStream<T>(std::move(s).value());
  }

  auto db_stats(tolvek_runtime::CancelToken cancel = {}) {
    return unary([&] { return f_.peer.db_stats({}, cancel); },
                 [&] { return f_.peer.async_db_stats({}, cancel); });
  }
  auto pull() {
    return unary([&] { return f_.peer.pull({}, {}); }, [&] { return f_.peer.async_pull({}, {}); });
  }
  auto transact() {
    return unary([&] { return f_.transactor.transact({}, {}); },
                 [&] { return f_.transactor.async_transact({}, {}); });
  }
  auto sync(tolvek_runtime::CancelToken cancel = {}) {
    return unary([&] { return f_.transactor.sync({}, cancel); },
                 [&] { return f_.transactor.async_sync({}, cancel); });
  }
  auto query() {
    return stream<tolvek_protocol::pb::QueryResultChunk>([&] { return f_.peer.query({}, {}); },
                                                         [&] { return f_.peer.async_query({}, {}); });
  }
  auto datoms() {
    return stream<tolvek_protocol::pb::DatomChunk>([&] { return f_.peer.datoms({}, {}); },
                                                   [&] { return f_.peer.async_datoms({}, {}); });
  }
  auto subscribe(tolvek_runtime::CancelToken cancel) {
    return stream<tolvek_protocol::pb::SubscribeItem>(
        [&] { return f_.transactor.subscribe({}, cancel); },
        [&] { return f_.transactor.async_subscribe({}, cancel); });
  }

 private:
  ClientFixture& f_;
  CallForm form_;
};

}  // namespace tolvek_test
