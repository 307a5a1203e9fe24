/*
 * Replays a list of steps on a call and fans pushed messages out to the calls that follow a feed.
 * The builder methods append a step and return the script, so calls chain; run() then walks the
 * steps in order. A follow step hands the call to Feed::follow, which keeps its own position in
 * the shared message list and sleeps on the call until push() wakes it. Messages are only
 * appended, so a position stays valid while other calls read the same list at their own pace.
 */
#include "tests/support/script.h"

#include <utility>

namespace tolvek_test {

void Feed::push(std::string message) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    messages_.push_back(std::move(message));
    for (const auto& [id, w] : wakers_) wake.push_back(w);
  }
  // Woken outside the feed's lock: a follower checks the feed while holding
  // its call's lock.
  for (auto& w : wake) w();
}

size_t Feed::size() const {
  std::lock_guard lk(mu_);
  return messages_.size();
}

size_t Feed::followers() const {
  std::lock_guard lk(mu_);
  return wakers_.size();
}

bool Feed::wait_followers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return followers_cv_.wait_for(lk, timeout, [&] { return wakers_.size() >= n; });
}

void Feed::follow(Call& call, size_t from,
                  const std::optional<std::pair<std::chrono::milliseconds, std::string>>& heartbeat) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_follower_++;
    // Registered before the first look at messages_: a push before this point is found by that
    // first check, and a later one finds the waker.
    wakers_.emplace(id, call.waker());
  }
  followers_cv_.notify_all();
  size_t next = from;
  // Without a heartbeat the wait still needs a limit; when the hour expires nothing is sent and
  // the loop waits again.
  const auto wait = heartbeat ? heartbeat->first : std::chrono::milliseconds(3'600'000);
  while (!call.cancelled()) {
    std::string message;
    const bool got = call.wait_until(
        [&] {
          std::lock_guard lk(mu_);
          if (next >= messages_.size()) return false;
          // Copied out under mu_, so the write below runs without the feed's lock and a slow
          // client does not hold up push().
          message = messages_[next];
          return true;
        },
        wait);
    if (got) {
      ++next;
      if (!call.write(message)) break;
    } else if (heartbeat && !call.cancelled()) {
      if (!call.write(heartbeat->second)) break;
    }
  }
  std::lock_guard lk(mu_);
  wakers_.erase(id);
}

Script& Script::send(std::string bytes) {
  steps_.emplace_back(Send{std::move(bytes)});
  return *this;
}

Script& Script::send_all(std::vector<std::string> messages) {
  steps_.emplace_back(SendAll{std::make_shared<const std::vector<std::string>>(std::move(messages))});
  return *this;
}

Script& Script::headers() {
  steps_.emplace_back(Headers{});
  return *this;
}

Script& Script::compress(grpc_compression_algorithm algorithm) {
  steps_.emplace_back(Compress{algorithm});
  return *this;
}

Script& Script::pause(std::chrono::milliseconds d) {
  steps_.emplace_back(Pause{d});
  return *this;
}

Script& Script::hang() {
  steps_.emplace_back(Hang{});
  return *this;
}

Script& Script::follow(std::shared_ptr<Feed> feed, bool from_start,
                       std::optional<std::pair<std::chrono::milliseconds, std::string>> heartbeat) {
  steps_.emplace_back(Follow{std::move(feed), from_start, std::move(heartbeat)});
  return *this;
}

Script& Script::finish(grpc::Status status) {
  steps_.emplace_back(Finish{std::move(status)});
  return *this;
}

void Script::run(Call& call) const {
  for (const Step& step : steps_) {
    if (const auto* s = std::get_if<Send>(&step)) {
      if (!call.write(s->bytes)) return;
    } else if (const auto* all = std::get_if<SendAll>(&step)) {
      if (!call.write_all(all->messages)) return;
    } else if (const auto* c = std::get_if<Compress>(&step)) {
      call.compress(c->algorithm);
    } else if (std::holds_alternative<Headers>(step)) {
      if (!call.send_headers()) return;
    } else if (const auto* p = std::get_if<Pause>(&step)) {
      if (!call.pause(p->d)) return;
    } else if (std::holds_alternative<Hang>(step)) {
      call.hang();
      // Hang, follow and finish end the script; steps added after one of them do not run.
      return;
    } else if (const auto* f = std::get_if<Follow>(&step)) {
      // size() is read when the step runs, not when the script is built: with three messages
      // already pushed, next starts at 3 and the fourth is the first one sent.
      f->feed->follow(call, f->from_start ? 0 : f->feed->size(), f->heartbeat);
      return;
    } else if (const auto* fin = std::get_if<Finish>(&step)) {
      call.finish(fin->status);
      return;
    }
  }
}

}  // namespace tolvek_test
