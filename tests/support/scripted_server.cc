/*
 * Gives every path in paths::all() the same handler, which decides what answers a call at the
 * moment it arrives. The handler asks next() for a script, which is moved out of the queue or
 * copied from the standing one under mu_. It runs that script after the lock is released, so a
 * long stream does not block enqueue() or other calls.
 */
#include "tests/support/scripted_server.h"

#include <utility>

namespace tolvek_test {

std::vector<std::string> paths::all() {
  return {kGetStorageInfo, kSubscribe, kSync, kTransact, kPeerTransact, kPull, kQuery, kDbStats, kDatoms};
}

ScriptedServer::ScriptedServer(ListenOn listen, std::map<std::string, Handler> fallbacks)
    : fallbacks_(std::move(fallbacks)) {
  std::map<std::string, Handler> handlers;
  for (const auto& path : paths::all()) {
    handlers.emplace(path, [this](Call& call) {
      auto script = next(call.method());
      if (!script) {
        auto fb = fallbacks_.find(call.method());
        if (fb != fallbacks_.end()) {
          fb->second(call);
          return;
        }
        call.finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no script for " + call.method()));
        return;
      }
      script->run(call);
    });
  }
  // server_ is the last member and so is destroyed first, while the queues and fallbacks its
  // handlers use still exist.
  server_ = std::make_unique<TestServer>(std::move(listen), std::move(handlers));
}

void ScriptedServer::enqueue(const std::string& path, Script script) {
  std::lock_guard lk(mu_);
  queued_[path].push_back(std::move(script));
}

void ScriptedServer::set_standing(const std::string& path, std::optional<Script> script) {
  std::lock_guard lk(mu_);
  if (script)
    standing_.insert_or_assign(path, std::move(*script));
  else
    standing_.erase(path);
}

size_t ScriptedServer::queued(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = queued_.find(path);
  return it == queued_.end() ? 0 : it->second.size();
}

std::optional<Script> ScriptedServer::next(const std::string& path) {
  std::lock_guard lk(mu_);
  auto q = queued_.find(path);
  // A drained queue stays in the map as an empty deque, so finding the path is not enough.
  if (q != queued_.end() && !q->second.empty()) {
    Script s = std::move(q->second.front());
    q->second.pop_front();
    return s;
  }
  auto st = standing_.find(path);
  if (st != standing_.end()) return st->second;
  return std::nullopt;
}

}  // namespace tolvek_test
