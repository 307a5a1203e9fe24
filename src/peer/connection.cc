#include "peer/connection.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "db/class_keys.h"
#include "peer/run_loop.h"
#include "peer/snapshot_load.h"
#include "peer/subscription.h"

namespace tolvek_peer {

using tolvek_core::Err;

PeerError cancelled_error() {
  return PeerError::status(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
}

namespace {

// The first endpoint that accepts a subscription from `basis`, with its
// position; otherwise the last endpoint's error.
tolvek_core::Result<std::pair<Subscribed, std::size_t>, PeerError> first_accepting(
    const ConnectConfig& config, std::uint64_t basis, const tolvek_runtime::CancelToken& cancel) {
  std::optional<PeerError> last;
  for (std::size_t i = 0; i < config.endpoints.size(); ++i) {
    auto subscribed = subscribe_with(config.endpoints[i], config, basis, cancel);
    if (subscribed.ok()) return std::make_pair(std::move(subscribed).value(), i);
    last.emplace(std::move(subscribed).error());
    if (cancel.is_cancelled()) break;
  }
  return Err{std::move(*last)};
}

// Applies items until the applied basis reaches `target`.
tolvek_core::Result<void, PeerError> backfill(Inner& inner, Subscription& subscription,
                                              std::uint64_t target) {
  while (inner.basis.get() < target) {
    auto next = subscription.stream.next();
    if (!next.ok()) return Err{PeerError::status(std::move(next).error())};
    if (!next->has_value()) return Err{PeerError::protocol("subscription ended during backfill")};
    if ((*next)->item_case() == tolvek_protocol::pb::SubscribeItem::ITEM_NOT_SET) continue;
    auto applied = apply_item(inner, std::move(**next));
    if (!applied.ok()) return applied;
  }
  return {};
}

// Wraps PeerError for the hydrator cell, whose waits may also end by
// cancellation.
struct HydratorFailure {
  explicit HydratorFailure(tolvek_runtime::RuntimeError e)
      : error(e == tolvek_runtime::RuntimeError::kCancelled ? cancelled_error() : PeerError::closed()) {}
  explicit HydratorFailure(PeerError e) : error(std::move(e)) {}
  PeerError error;
};

}  // namespace

tolvek_core::Result<Connection::Ptr, PeerError> Connection::connect(
    ConnectConfig config, tolvek_runtime::Env env, const tolvek_runtime::CancelToken& cancel) {
  if (config.endpoints.empty()) return Err{PeerError::protocol("no endpoints configured")};
  std::optional<tolvek_db::Db> snapshot;
  if (config.storage) {
    // The storage used for the load (perhaps decrypting) is released once
    // loaded; the settings keep their own handle.
    auto storage = segment::open_encrypted_storage(config.storage, config.database, config.keyring, cancel);
    if (!storage.ok()) return Err{PeerError::snapshot(SnapshotError(std::move(storage).error()))};
    auto loaded = segment::load_current_snapshot(**storage, config.database, cancel);
    if (!loaded.ok()) return Err{PeerError::snapshot(std::move(loaded).error())};
    snapshot = std::move(loaded).value();
  }
  return connect_from(std::move(config), std::move(env), std::move(snapshot), cancel);
}

tolvek_core::Result<Connection::Ptr, PeerError> Connection::connect_from(
    ConnectConfig config, tolvek_runtime::Env env, std::optional<tolvek_db::Db> snapshot,
    const tolvek_runtime::CancelToken& cancel) {
  if (config.endpoints.empty()) return Err{PeerError::protocol("no endpoints configured")};
  const std::uint64_t local_basis = snapshot ? snapshot->basis_t() : 0;

  auto accepted = first_accepting(config, local_basis, cancel);
  if (!accepted.ok()) return Err{std::move(accepted).error()};
  auto [subscribed, position] = std::move(accepted).value();

  std::optional<PeerState> state;
  if (snapshot) {
    state.emplace(
        PeerState{snapshot->schema(), snapshot->idents(), snapshot->interner(), std::move(*snapshot)});
  }
  auto inner = std::make_shared<Inner>(std::move(config), std::move(env), std::move(state), local_basis,
                                       std::move(subscribed.client), position);
  Subscription& subscription = subscribed.subscription;

  auto handshake = read_handshake(subscription, inner->basis.get());
  if (!handshake.ok()) return Err{std::move(handshake).error()};
  const std::uint64_t target = handshake->message.basis_t();
  install_handshake(*inner, std::move(handshake).value());

  auto caught_up = backfill(*inner, subscription, target);
  if (!caught_up.ok()) return Err{std::move(caught_up).error()};

  // From here on the stream belongs to the task and ends with it, not with
  // the caller's token.
  subscription.link.reset();
  auto loop_thread = std::make_shared<std::atomic<std::thread::id>>();
  auto task = inner->env.spawn(
      [inner, sub = std::move(subscription), loop_thread](const tolvek_runtime::CancelToken& token) mutable {
        loop_thread->store(std::this_thread::get_id());
        run_loop(inner, std::move(sub), token);
      });
  return Ptr(new Connection(std::move(inner), std::move(task), std::move(loop_thread)));
}

Connection::~Connection() {
  // Stop the run loop and wait for it to end, so that its share of Inner
  // (the subscription, the storage with its segment cache and directory
  // lock) is gone when the last Connection is: a closed peer's cache
  // directory can be opened again at once. The loop ends promptly once
  // aborted (its stream read, back-off and storage reads all take its
  // token). Never waited for on the loop's own thread, nor in a forked
  // child, where the loop's thread did not survive the fork.
  tolvek_runtime::JoinHandle<void>& task = task_.handle();
  if (!task.valid()) return;
  task.abort();
  if (loop_thread_ && loop_thread_->load() == std::this_thread::get_id()) return;
  // In a forked child the loop's thread does not exist: nothing would end.
  if (::getpid() != owner_pid_) return;
  task.wait();
}

tolvek_core::Result<tolvek_db::Db, PeerError> Connection::sync_to(
    std::uint64_t t, const tolvek_runtime::CancelToken& cancel) const {
  auto receiver = inner_->basis.subscribe();
  auto reached = receiver.wait_for([t](std::uint64_t basis) { return basis >= t; }, cancel);
  if (!reached.ok()) {
    return Err{reached.error() == tolvek_runtime::RuntimeError::kCancelled ? cancelled_error()
                                                                           : PeerError::closed()};
  }
  return inner_->db();
}

tolvek_core::Result<std::shared_ptr<const tolvek_db::Hydrator>, PeerError> Connection::hydrator(
    const tolvek_runtime::CancelToken& cancel) const {
  const Inner& inner = *inner_;
  auto built = inner_->hydrator.get_or_try_init(
      cancel,
      [&](const tolvek_runtime::CancelToken& token)
          -> tolvek_core::Result<std::shared_ptr<const tolvek_db::Hydrator>, HydratorFailure> {
        if (!inner.config.keyring) return std::make_shared<const tolvek_db::Hydrator>(tolvek_db::ClassKeys());
        tolvek_db::Db db = inner.db();
        auto keys = tolvek_db::ClassKeys::resolve(db.schema().classes(), *inner.config.keyring, token);
        if (!keys.ok()) return Err{HydratorFailure(PeerError::protocol(keys.error().display()))};
        return std::make_shared<const tolvek_db::Hydrator>(std::move(keys).value());
      });
  if (!built.ok()) return Err{std::move(built).error().error};
  return **built;
}

}  // namespace tolvek_peer
