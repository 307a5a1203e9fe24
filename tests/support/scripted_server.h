// ScriptedServer: a test server whose answers are scripted per method path.
// One instance can stand for a transactor (Catalog and Transactor methods),
// a catalog alone or a peer server, or all of them at once.
//
// Each call of a method takes the next script queued for its path; when the
// queue is empty it runs the path's standing script, then the path's
// fallback handler (for example the toy transactor's), and without any of
// them it answers UNIMPLEMENTED "no script for <path>". So faults can be
// scripted into an otherwise working server. Scripts that send live items
// follow the server's feed (feed()), to which a test pushes messages while
// streams are open.
//
// Thread safety: every operation may be called from any thread while calls
// are in flight.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/script.h"
#include "tests/support/test_server.h"

namespace tolvek_test {

namespace paths {
inline constexpr const char* kGetStorageInfo = "/tolvek.v1.Catalog/GetStorageInfo";
inline constexpr const char* kSubscribe = "/tolvek.v1.Transactor/Subscribe";
inline constexpr const char* kSync = "/tolvek.v1.Transactor/Sync";
inline constexpr const char* kTransact = "/tolvek.v1.Transactor/Transact";
inline constexpr const char* kPeerTransact = "/tolvek.v1.PeerServer/Transact";
inline constexpr const char* kPull = "/tolvek.v1.PeerServer/Pull";
inline constexpr const char* kQuery = "/tolvek.v1.PeerServer/Query";
inline constexpr const char* kDbStats = "/tolvek.v1.PeerServer/DbStats";
inline constexpr const char* kDatoms = "/tolvek.v1.PeerServer/Datoms";
// All nine, in the order above.
std::vector<std::string> all();
}  // namespace paths

class ScriptedServer {
 public:
  // The fallback handlers must outlive the server (stop it first).
  explicit ScriptedServer(ListenOn listen = {}, std::map<std::string, Handler> fallbacks = {});

  // Queues a script for the next call of `path` not yet served.
  void enqueue(const std::string& path, Script script);
  // The script for calls of `path` when its queue is empty; none removes it.
  void set_standing(const std::string& path, std::optional<Script> script);
  // Scripts still queued for `path`.
  size_t queued(const std::string& path) const;

  const std::shared_ptr<Feed>& feed() const { return feed_; }
  TestServer& server() { return *server_; }
  const std::string& endpoint() const { return server_->endpoint(); }
  std::vector<RecordedCall> calls() const { return server_->calls(); }
  std::vector<RecordedCall> calls(const std::string& path) const { return server_->calls(path); }
  void stop() { server_->stop(); }

 private:
  std::optional<Script> next(const std::string& path);

  std::map<std::string, Handler> fallbacks_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Script>> queued_;
  std::map<std::string, Script> standing_;
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
  std::unique_ptr<TestServer> server_;
};

}  // namespace tolvek_test
