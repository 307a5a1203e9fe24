#include "peer/run_loop.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "peer/endpoint.h"
#include "runtime/clock.h"
#include "runtime/sleep.h"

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

tolvek_core::Result<Subscription, PeerError> reconnect(Inner& inner, std::size_t counter,
                                                       const tolvek_runtime::CancelToken& token) {
  const std::string& endpoint = inner.config.endpoints[counter];
  const std::uint64_t basis = inner.basis.get();
  auto subscribed = subscribe_with(endpoint, inner.config, basis, token);
  if (!subscribed.ok()) return tolvek_core::Err{std::move(subscribed).error()};
  auto handshake = read_handshake(subscribed->subscription, basis);
  if (!handshake.ok()) return tolvek_core::Err{std::move(handshake).error()};
  install_handshake(inner, std::move(handshake).value());
  inner.replace_client(std::move(subscribed->client));
  inner.endpoint_index.store(counter, std::memory_order_release);
  return std::move(subscribed->subscription);
}

// Arms the heartbeat time limit of one wait: cancels the subscription's
// call when it passes. None when the limit lies beyond the clock's range.
tolvek_runtime::Timer arm_deadline(const Inner& inner, const Subscription& subscription,
                                   DeadlineMillis deadline) {
  tolvek_runtime::Clock& clock = inner.env.clock();
  const tolvek_runtime::TimePoint now = clock.now();
  const auto room = std::chrono::duration_cast<Millis>(tolvek_runtime::TimePoint::max() - now).count();
  if (room < 0 || deadline.count() > static_cast<std::uint64_t>(room)) return {};
  const auto at = now + Millis(static_cast<Millis::rep>(deadline.count()));
  return clock.call_at(at, [cancel = subscription.cancel] { cancel.cancel(); });
}

// The next item within the heartbeat deadline; none when the stream ended or
// the time limit passed first. A limit of zero takes an item only when one
// has already arrived: it must not cancel the call before the item it holds
// can be read.
tolvek_core::Result<std::optional<pb::SubscribeItem>, grpc::Status> next_item(const Inner& inner,
                                                                              Subscription& subscription) {
  auto deadline = inner.heartbeat_deadline();
  if (!deadline) return subscription.stream.next();
  if (deadline->count() == 0) {
    auto ready = subscription.stream.next_ready();
    if (!ready) return std::optional<pb::SubscribeItem>();
    return std::move(*ready);
  }
  tolvek_runtime::Timer limit = arm_deadline(inner, subscription, *deadline);
  auto next = subscription.stream.next();
  limit.cancel();
  return next;
}

}  // namespace

void run_loop(const std::shared_ptr<Inner>& inner, std::optional<Subscription> subscription,
              const tolvek_runtime::CancelToken& token) {
  const ConnectConfig& config = inner->config;
  const std::size_t endpoints = config.endpoints.size();
  const tolvek_runtime::Duration initial = config.initial_backoff;
  const tolvek_runtime::Duration cap = config.max_backoff;
  tolvek_runtime::Duration pause = initial;
  std::size_t counter = inner->endpoint_index.load(std::memory_order_acquire) % endpoints;
  FailureLog reported;
  if (subscription) {
    subscription->link = token.on_cancel([cancel = subscription->cancel] { cancel.cancel(); });
  }

  while (!token.is_cancelled()) {
    if (!subscription) {
      if (!tolvek_runtime::sleep_for(pause, token, inner->env.clock()).ok()) return;
      pause = std::min(pause * 2, std::max(cap, tolvek_runtime::Duration::zero()));
      auto attempt = reconnect(*inner, counter, token);
      if (!attempt.ok()) {
        counter = (counter + 1) % endpoints;
        continue;
      }
      subscription.emplace(std::move(attempt).value());
      continue;
    }

    auto next = next_item(*inner, *subscription);
    if (!next.ok() || !next->has_value()) {
      subscription.reset();
      continue;
    }
    pb::SubscribeItem& item = **next;
    if (item.item_case() == pb::SubscribeItem::ITEM_NOT_SET) {
      pause = initial;
      continue;
    }
    const bool is_report = item.item_case() == pb::SubscribeItem::kTxReport;
    const std::uint64_t t = is_report ? item.tx_report().t() : 0;
    auto applied = apply_item(*inner, std::move(item));
    if (!applied.ok()) {
      const std::string error = applied.error().display();
      const std::uint64_t basis = inner->basis.get();
      if (reported.first_time(error, basis)) {
        inner->env.events().emit(
            tolvek_runtime::Event{"tolvek_peer::run_loop",
                                  tolvek_runtime::EventLevel::Warning,
                                  "transaction report failed to apply",
                                  {{"error", error},
                                   {"basis", std::to_string(basis)},
                                   {"t", std::to_string(t)},
                                   {"endpoint", redacted_endpoint(config.endpoints[counter])}}});
      }
      subscription.reset();
      continue;
    }
    pause = initial;
  }
}

}  // namespace tolvek_peer
