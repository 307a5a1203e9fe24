// async_run_loop: the background task of a live connection, a coroutine on
// the asynchronous runtime that holds no thread while it waits for an item
// or sleeps a reconnect pause. It reads the
// transactor's subscription stream, applies each item to the connection's
// state (subscription.h), and when the stream breaks re-subscribes from the
// basis it has applied.
//
// Streaming: each wait for the next item is bounded by the heartbeat
// deadline (Inner::heartbeat_deadline; a timer on the environment's clock
// armed for the wait, whose passing cancels the call and so ends the read;
// a deadline of zero takes only an item that has already arrived);
// the time limit passing, the stream ending or failing, or an item that
// fails to apply breaks the stream. Applying an item is synchronous work on
// the task's worker, with the read of the next item in flight meanwhile: an
// item that has arrived by the end is taken without a wait. No lock is held
// across a wait.
//
// Reconnecting: sleep the current pause (on the environment's clock), double it (capped at max_backoff),
// subscribe on the endpoint at the counter, check the handshake and install
// it with the new client. The first attempt after a break goes to the same
// endpoint; every failed attempt moves the counter to the next one. The pause
// returns to initial_backoff whenever an item arrives, one that then fails
// to apply included. Nothing that fails here reaches a caller or standard
// error: a report that fails to apply raises a Debug event on the
// environment's event sink (which the default sink drops), once per
// distinct error and applied basis ("transaction report failed to apply",
// target "tolvek_peer::run_loop", fields error, basis, t, endpoint); nothing
// else raises an event.
//
// Runs until its task is cancelled (the connection dropped), which cancels
// the subscription call in flight and any pause or reconnect. Thread-safety:
// one task per connection, the only writer of the state once connect
// returned.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "peer/connection_state.h"
#include "peer/subscription.h"

namespace tolvek_peer {

asio::awaitable<void> async_run_loop(std::shared_ptr<Inner> inner, std::optional<Subscription> subscription);

}  // namespace tolvek_peer
