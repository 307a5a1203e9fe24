#include "peer/run_loop.h"

#include <algorithm>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "peer/endpoint.h"
#include "runtime/async_sleep.h"
#include "runtime/clock.h"

namespace tolvek_peer {

namespace pb = tolvek_protocol::pb;

namespace {

using Millis = std::chrono::milliseconds;

// Failures already reported, by (error text, applied basis). Bounded: once
// full it starts over, so a long-lived connection's memory stays flat.
class FailureLog {
 public:
  bool first_time(const std::string& error, std::uint64_t basis) {
    if (seen_.size() >= kMaxEntries) seen_.clear();
    return seen_.emplace(error, basis).second;
  }

 private:
  static constexpr std::size_t kMaxEntries = 1024;
  std::set<std::pair<std::string, std::uint64_t>> seen_;
};

asio::awaitable<tolvek_core::Result<Subscription, PeerError>> reconnect(std::shared_ptr<Inner> inner,
                                                                        std::size_t counter) {
  const std::uint64_t basis = inner->basis.get();
  auto subscribed = co_await async_subscribe_with(inner->config.endpoints[counter], inner->config, basis);
  if (!subscribed.ok()) co_return tolvek_core::Err{std::move(subscribed).error()};
  auto handshake = read_handshake(subscribed->subscription, basis);
  if (!handshake.ok()) co_return tolvek_core::Err{std::move(handshake).error()};
  install_handshake(*inner, std::move(handshake).value());
  inner->replace_client(std::move(subscribed->client));
  inner->endpoint_index.store(counter, std::memory_order_release);
  co_return std::move(subscribed->subscription);
}

using Next = tolvek_core::Result<std::optional<pb::SubscribeItem>, grpc::Status>;

// When the heartbeat time limit of a wait starting now passes; none when it
// lies beyond the clock's range.
std::optional<tolvek_runtime::TimePoint> limit_of(tolvek_runtime::Clock& clock, DeadlineMillis deadline) {
  const tolvek_runtime::TimePoint now = clock.now();
  const auto room = std::chrono::duration_cast<Millis>(tolvek_runtime::TimePoint::max() - now).count();
  if (room < 0 || deadline.count() > static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + Millis(static_cast<Millis::rep>(deadline.count()));
}

// The next item within the heartbeat deadline; the stream's end or failure
// in its place. An item that has already arrived (read while the last one
// was applied) is taken at once: there is no wait, so no time limit. A wait
// is bounded by one timer on the Env clock whose passing cancels the call:
// the read then answers CANCELLED, unless the item it was completing won
// the race. A limit of zero takes only an item that has already arrived: it
// must not cancel the call before the item it holds can be read, and
// answers the stream's end otherwise. `subscription` lives in the loop's
// frame, which awaits this at once.
asio::awaitable<Next> next_item(std::shared_ptr<Inner> inner, Subscription& subscription) {
  auto ready = subscription.stream.next_ready();
  if (ready) co_return std::move(*ready);
  auto deadline = inner->heartbeat_deadline();
  if (!deadline) co_return co_await subscription.stream.async_next();
  if (deadline->count() == 0) co_return std::optional<pb::SubscribeItem>();
  tolvek_runtime::Clock& clock = inner->env.clock();
  auto at = limit_of(clock, *deadline);
  if (!at) co_return co_await subscription.stream.async_next();
  // Disarmed when this frame ends, whichever way; its callback only has the
  // library cancel the call (from the clock's thread), which ends the read.
  const tolvek_runtime::Timer limit =
      clock.call_at(*at, [canceller = subscription.stream.canceller()] { canceller.cancel(); });
  co_return co_await subscription.stream.async_next();
}

}  // namespace

asio::awaitable<void> async_run_loop(std::shared_ptr<Inner> shared, std::optional<Subscription> first) {
  // Locals, not the parameters, are what the body and its lambdas use
  // (GCC 12's lambdas in a coroutine may see the caller's parameters).
  const std::shared_ptr<Inner> inner = shared;
  std::optional<Subscription> subscription = std::move(first);
  const ConnectConfig& config = inner->config;
  const std::size_t endpoints = config.endpoints.size();
  const tolvek_runtime::Duration initial = config.initial_backoff;
  const tolvek_runtime::Duration cap = config.max_backoff;
  tolvek_runtime::Duration pause = initial;
  std::size_t counter = inner->endpoint_index.load(std::memory_order_acquire) % endpoints;
  FailureLog reported;

  // A cancelled task's pause and reconnect throw and end the loop; a read of
  // the stream instead answers CANCELLED (the call ends with the library's
  // status), which is why the loop checks the task's state itself.
  while (true) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    if (!subscription) {
      co_await tolvek_runtime::async_sleep_for(pause, inner->env.clock());
      pause = std::min(pause * 2, std::max(cap, tolvek_runtime::Duration::zero()));
      auto attempt = co_await reconnect(inner, counter);
      if (!attempt.ok()) {
        counter = (counter + 1) % endpoints;
        continue;
      }
      subscription.emplace(std::move(attempt).value());
      continue;
    }

    Next next = co_await next_item(inner, *subscription);
    if (!next.ok() || !next->has_value()) {
      subscription.reset();
      continue;
    }
    // Any item that arrives, whether it then applies or not, shows the
    // endpoint answering: the next break pauses from the start again.
    pause = initial;
    pb::SubscribeItem& item = **next;
    if (item.item_case() == pb::SubscribeItem::ITEM_NOT_SET) continue;
    // The next read is in flight while this item is applied, so an item
    // that arrives meanwhile is taken without a wait (no hop from the
    // completion thread to a worker).
    subscription->stream.start_read();
    const bool is_report = item.item_case() == pb::SubscribeItem::kTxReport;
    const std::uint64_t t = is_report ? item.tx_report().t() : 0;
    // Synchronous: the state's locks are taken and released within.
    auto applied = apply_item(*inner, std::move(item));
    if (!applied.ok()) {
      const std::string error = applied.error().display();
      const std::uint64_t basis = inner->basis.get();
      if (reported.first_time(error, basis)) {
        inner->env.events().emit(
            tolvek_runtime::Event{"tolvek_peer::run_loop",
                                  tolvek_runtime::EventLevel::Debug,
                                  "transaction report failed to apply",
                                  {{"error", error},
                                   {"basis", std::to_string(basis)},
                                   {"t", std::to_string(t)},
                                   {"endpoint", redacted_endpoint(config.endpoints[counter])}}});
      }
      subscription.reset();
    }
  }
}

}  // namespace tolvek_peer
