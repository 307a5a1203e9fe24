// Script: what a scripted test server does on one call, step by step, and
// Feed: a broadcast of messages pushed by a test to the calls following it.
//
// A script is a list of steps run in order on the call's handler thread:
// send a message (raw bytes, so malformed and over-size messages are
// possible) or a batch of them, pause, hang until the client gives up, follow a feed, or finish
// with a status. A script that runs out of steps finishes with OK. So:
//   Script().finish(status)            a trailers-only error
//   Script().headers().finish(status)  a stream that fails before any item
//   Script()                           a unary call answered OK without a message
//   Script().pause(2s).send(response)  a slow unary answer
//   Script().send(a).send(b).finish(s) a stream that breaks after two items
//
// Thread safety: a Script is a value, copied into the server; a Feed may be
// pushed to from any thread while calls follow it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tests/support/call.h"

namespace tolvek_test {

class Feed {
 public:
  // Appends a message; every call following the feed sends it.
  void push(std::string message);
  // The number of messages pushed so far.
  size_t size() const;
  // The number of calls following the feed now.
  size_t followers() const;
  // Waits until at least `n` calls follow the feed (false on timeout).
  bool wait_followers(size_t n, std::chrono::milliseconds timeout) const;

  // Sends the messages from position `from` on, and every later one, until
  // the call ends. With a heartbeat, sends `heartbeat->second` whenever
  // `heartbeat->first` passed without a message.
  void follow(Call& call, size_t from,
              const std::optional<std::pair<std::chrono::milliseconds, std::string>>& heartbeat);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable followers_cv_;
  std::vector<std::string> messages_;
  std::map<uint64_t, std::function<void()>> wakers_;
  uint64_t next_follower_ = 0;
};

class Script {
 public:
  struct Send {
    std::string bytes;
  };
  struct SendAll {
    std::shared_ptr<const std::vector<std::string>> messages;
  };
  struct Pause {
    std::chrono::milliseconds d;
  };
  struct Hang {};
  struct Follow {
    std::shared_ptr<Feed> feed;
    bool from_start;
    std::optional<std::pair<std::chrono::milliseconds, std::string>> heartbeat;
  };
  struct Finish {
    grpc::Status status;
  };
  struct Headers {};
  struct Compress {
    grpc_compression_algorithm algorithm;
  };
  using Step = std::variant<Send, SendAll, Pause, Hang, Follow, Finish, Headers, Compress>;

  Script& send(std::string bytes);
  // Sends the messages back to back (Call::write_all): what a stream of
  // thousands of items needs to keep a fast client busy. Copies of the
  // script share them.
  Script& send_all(std::vector<std::string> messages);
  // Sends the response headers at once, ahead of any message.
  Script& headers();
  // Compresses the messages that follow with `algorithm`, whether or not
  // the client accepts it.
  Script& compress(grpc_compression_algorithm algorithm);
  Script& pause(std::chrono::milliseconds d);
  // Silence: nothing more is sent until the client cancels or the server
  // stops.
  Script& hang();
  // Sends the feed's messages pushed from now on (from_start: all of them)
  // until the call ends; with a heartbeat message, sends it after every
  // `interval` of silence.
  Script& follow(std::shared_ptr<Feed> feed, bool from_start = false,
                 std::optional<std::pair<std::chrono::milliseconds, std::string>> heartbeat = std::nullopt);
  Script& finish(grpc::Status status);
  Script& finish(grpc::StatusCode code, std::string message) {
    return finish(grpc::Status(code, std::move(message)));
  }

  const std::vector<Step>& steps() const { return steps_; }

  // Runs the steps on `call`; stops early when a write fails.
  void run(Call& call) const;

 private:
  std::vector<Step> steps_;
};

}  // namespace tolvek_test
