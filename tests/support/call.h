// Call: one incoming gRPC call seen as blocking operations, so that a test
// server's handler reads like a script: take the request, write messages,
// pause, finish.
//
// The test server runs every call's handler on a thread of its own; the
// handler owns the Call for the length of the call. Every wait wakes
// promptly when the client cancels or the server shuts down (both cancel
// the call). Messages are raw bytes: the handler decides what goes on the
// wire, malformed or over-size messages included.
//
// Thread safety: a Call is driven by its handler thread; `cancel_wake` may be
// called from any thread (feeds use it to wake a follower).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace tolvek_test {

class CallState;

class Call {
 public:
  explicit Call(std::shared_ptr<CallState> state);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& method() const;
  // The request message's raw bytes (the server-streaming and unary methods
  // of the protocol take exactly one); empty when the client sent none.
  const std::string& request() const;
  // Every value of the `authorization` metadata entry, in arrival order.
  const std::vector<std::string>& authorization() const;
  // The compression algorithms the client accepts, by name.
  const std::vector<std::string>& accept_encoding() const;

  // Sends one message; false when the call is over (cancelled or broken).
  bool write(const std::string& bytes);
  // Sends the messages in order, each started from the completion of the
  // one before on gRPC's own thread, so no handler round trip separates
  // them; returns once the last has gone out, false when the call is over
  // first (the rest are not sent).
  bool write_all(std::shared_ptr<const std::vector<std::string>> messages);
  // Sends the response headers now, before any message; false when the
  // call is over. A status that follows is then no trailers-only response.
  bool send_headers();
  // Compresses the messages sent from now on with `algorithm`, whatever the
  // client accepts. Call before anything is sent.
  void compress(grpc_compression_algorithm algorithm);
  // Waits `d` or until the call is cancelled; false when cancelled.
  bool pause(std::chrono::milliseconds d);
  // Waits until `ready()` (checked under the call's lock, and again whenever
  // `wake` is called) or the call is cancelled or `d` has passed. Returns
  // true when `ready()` held.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds d);
  // Waits until the call is cancelled (a client cancel, a broken
  // connection, or the server stopping).
  void hang();
  bool cancelled() const;
  // Wakes any wait_until on this call so it re-checks its condition.
  void wake();
  // A function that does what wake() does and stays safe to call after the
  // call is over (it keeps the call's state alive).
  std::function<void()> waker() const;

  // Ends the call with `status`; without any message written before, an
  // error status goes out as a trailers-only response. Called at most once;
  // the server finishes a call its handler left open with OK.
  void finish(const grpc::Status& status);
  bool finished() const;

 private:
  std::shared_ptr<CallState> state_;
};

}  // namespace tolvek_test
