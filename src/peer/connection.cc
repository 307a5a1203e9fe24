#include "peer/connection.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "db/class_keys.h"
#include "peer/connection_state.h"
#include "peer/run_loop.h"
#include "peer/snapshot_load.h"
#include "peer/subscription.h"
#include "runtime/async_blocking.h"
#include "runtime/async_once_cell.h"
#include "runtime/async_runtime.h"
#include "runtime/async_watch.h"

namespace tolvek_peer {

using tolvek_core::Err;

PeerError cancelled_error() {
  return PeerError::status(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
}

namespace {

using ConnectOutcome = tolvek_core::Result<Connection::Ptr, PeerError>;

// The first endpoint that accepts a subscription from `basis`, with its
// position; otherwise the last endpoint's error.
asio::awaitable<tolvek_core::Result<std::pair<Subscribed, std::size_t>, PeerError>> first_accepting(
    ConnectConfig config, std::uint64_t basis) {
  std::optional<PeerError> last;
  for (std::size_t i = 0; i < config.endpoints.size(); ++i) {
    auto subscribed = co_await async_subscribe_with(config.endpoints[i], config, basis);
    if (subscribed.ok()) co_return std::make_pair(std::move(subscribed).value(), i);
    last.emplace(std::move(subscribed).error());
  }
  co_return Err{std::move(*last)};
}

// Applies items until the applied basis reaches `target`. `subscription`
// lives in the caller's frame, which awaits this at once.
asio::awaitable<tolvek_core::Result<void, PeerError>> backfill(std::shared_ptr<Inner> inner,
                                                               Subscription& subscription,
                                                               std::uint64_t target) {
  while (inner->basis.get() < target) {
    auto next = co_await subscription.stream.async_next();
    if (!next.ok()) co_return Err{PeerError::status(std::move(next).error())};
    if (!next->has_value()) co_return Err{PeerError::protocol("subscription ended during backfill")};
    if ((*next)->item_case() == tolvek_protocol::pb::SubscribeItem::ITEM_NOT_SET) continue;
    auto applied = apply_item(*inner, std::move(**next));
    if (!applied.ok()) co_return applied;
  }
  co_return tolvek_core::Result<void, PeerError>();
}

// Wraps PeerError for the hydrator cell, whose waits may also end with the
// runtime's errors.
struct HydratorFailure {
  explicit HydratorFailure(tolvek_runtime::RuntimeError e)
      : error(e == tolvek_runtime::RuntimeError::kCancelled ? cancelled_error() : PeerError::closed()) {}
  explicit HydratorFailure(PeerError e) : error(std::move(e)) {}
  PeerError error;
};

using SharedHydrator = std::shared_ptr<const tolvek_db::Hydrator>;
using HydratorBuild = tolvek_core::Result<SharedHydrator, HydratorFailure>;

// The hydrator's keys: none without a keyring; otherwise the schema's
// classes at their current epochs, resolved by the keyring (which may wait).
HydratorBuild build_hydrator_with(const Inner& inner, const tolvek_runtime::CancelToken& stop) {
  if (!inner.config.keyring) return std::make_shared<const tolvek_db::Hydrator>(tolvek_db::ClassKeys());
  tolvek_db::Db db = inner.db();
  auto keys = tolvek_db::ClassKeys::resolve(db.schema().classes(), *inner.config.keyring, stop);
  if (!keys.ok()) return Err{HydratorFailure(PeerError::protocol(keys.error().display()))};
  return std::make_shared<const tolvek_db::Hydrator>(std::move(keys).value());
}

asio::awaitable<HydratorBuild> async_build_hydrator(std::shared_ptr<const Inner> shared) {
  // A local for the lambda (GCC 12's lambdas in a coroutine may see the
  // caller's parameters, not the frame's).
  const std::shared_ptr<const Inner> inner = shared;
  if (!inner->config.keyring) co_return build_hydrator_with(*inner, tolvek_runtime::CancelToken());
  // A keyring may wait (a key service): the resolution runs on the blocking
  // pool, and sees the coroutine's cancellation through the job's flag.
  auto resolving = tolvek_runtime::run_blocking(
      [inner](const tolvek_runtime::CancelToken& stop) { return build_hydrator_with(*inner, stop); });
  co_return co_await std::move(resolving);
}

// The published snapshot of `config`'s storage, if any. The reads are
// awaited (several segments at once) and the decoding runs on the workers;
// cancelling the task drops the load at its wait, with the reads in flight.
asio::awaitable<tolvek_core::Result<std::optional<tolvek_db::Db>, PeerError>> load_snapshot(
    ConnectConfig config) {
  // The storage used for the load (perhaps decrypting) is released once
  // loaded; the settings keep their own handle.
  auto storage =
      co_await segment::async_open_encrypted_storage(config.storage, config.database, config.keyring);
  if (!storage.ok()) co_return Err{PeerError::snapshot(SnapshotError(std::move(storage).error()))};
  auto loaded = co_await segment::async_load_current_snapshot(std::move(storage).value(), config.database);
  if (!loaded.ok()) co_return Err{PeerError::snapshot(std::move(loaded).error())};
  co_return std::move(loaded).value();
}

}  // namespace

asio::awaitable<ConnectOutcome> Connection::async_connect(ConnectConfig config, tolvek_runtime::Env env) {
  if (config.endpoints.empty()) co_return Err{PeerError::protocol("no endpoints configured")};
  std::optional<tolvek_db::Db> snapshot;
  if (config.storage) {
    auto loaded = co_await load_snapshot(config);
    if (!loaded.ok()) co_return Err{std::move(loaded).error()};
    snapshot = std::move(loaded).value();
  }
  co_return co_await async_connect_from(std::move(config), std::move(env), std::move(snapshot));
}

asio::awaitable<ConnectOutcome> Connection::async_connect_from(ConnectConfig config, tolvek_runtime::Env env,
                                                               std::optional<tolvek_db::Db> snapshot) {
  if (config.endpoints.empty()) co_return Err{PeerError::protocol("no endpoints configured")};
  const std::uint64_t local_basis = snapshot ? snapshot->basis_t() : 0;

  auto accepted = co_await first_accepting(config, local_basis);
  if (!accepted.ok()) co_return Err{std::move(accepted).error()};
  // No structured binding: GCC keeps its hidden object out of the
  // coroutine frame.
  Subscribed subscribed = std::move(accepted->first);
  const std::size_t position = accepted->second;

  std::optional<PeerState> state;
  if (snapshot) {
    state.emplace(
        PeerState{snapshot->schema(), snapshot->idents(), snapshot->interner(), std::move(*snapshot)});
  }
  auto inner = std::make_shared<Inner>(std::move(config), std::move(env), std::move(state), local_basis,
                                       std::move(subscribed.client), position);
  Subscription subscription = std::move(subscribed.subscription);

  auto handshake = read_handshake(subscription, inner->basis.get());
  if (!handshake.ok()) co_return Err{std::move(handshake).error()};
  const std::uint64_t target = handshake->message.basis_t();
  install_handshake(*inner, std::move(handshake).value());

  auto caught_up = co_await backfill(inner, subscription, target);
  if (!caught_up.ok()) co_return Err{std::move(caught_up).error()};

  // From here on the stream belongs to the run loop's task and ends with it.
  auto task = tolvek_runtime::AsyncRuntime::global().spawn(async_run_loop(inner, std::move(subscription)));
  co_return Ptr(new Connection(std::move(inner), std::move(task)));
}

Connection::~Connection() {
  if (!task_.valid()) return;
  // In a forked child the parent's runtime does not run: its strands must
  // not be touched, and nothing would end.
  if (::getpid() != owner_pid_) return;
  // Stop the run loop's task: the stream read, the pause, a reconnect in
  // progress all end promptly.
  task_.cancel();
  // Wait for it to end, so that its share of Inner (the subscription, the
  // storage with its segment cache and directory lock) is gone when the
  // last Connection is: a closed peer's cache directory can be opened again
  // at once. A worker must not block; the loop then unwinds on its own.
  if (tolvek_runtime::AsyncRuntime::current() != nullptr) return;
  task_.wait();
}

tolvek_db::Db Connection::db() const { return inner_->db(); }

const ConnectConfig& Connection::config() const { return inner_->config; }

asio::awaitable<tolvek_core::Result<tolvek_db::Db, PeerError>> Connection::async_sync_to(
    std::uint64_t t) const {
  std::shared_ptr<Inner> inner = inner_;
  auto receiver = inner->basis.subscribe();
  const std::uint64_t target = t;
  auto waiting =
      tolvek_runtime::async_wait_for(receiver, [target](std::uint64_t basis) { return basis >= target; });
  auto reached = co_await std::move(waiting);
  if (!reached.ok()) {
    co_return Err{reached.error() == tolvek_runtime::RuntimeError::kCancelled ? cancelled_error()
                                                                              : PeerError::closed()};
  }
  co_return inner->db();
}

asio::awaitable<tolvek_core::Result<std::shared_ptr<const tolvek_db::Hydrator>, PeerError>>
Connection::async_hydrator() const {
  std::shared_ptr<Inner> inner = inner_;
  auto building =
      tolvek_runtime::async_get_or_try_init(inner->hydrator, [inner] { return async_build_hydrator(inner); });
  auto built = co_await std::move(building);
  if (!built.ok()) co_return Err{std::move(built).error().error};
  co_return **built;
}

std::shared_ptr<const tolvek_db::Hydrator> Connection::built_hydrator() const {
  const SharedHydrator* built = inner_->hydrator.get();
  return built != nullptr ? *built : nullptr;
}

std::uint64_t Connection::applied_basis() const { return inner_->basis.get(); }

std::size_t Connection::endpoint_index() const {
  return inner_->endpoint_index.load(std::memory_order_acquire);
}

}  // namespace tolvek_peer
