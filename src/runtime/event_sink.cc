/*
 * Delivers events to stderr, to nowhere, or to a list in memory. The first two sinks hold no
 * state, so one instance of each is created on first use and shared by all callers. The capturing
 * sink guards its list with a mutex and hands out copies, so a reader can inspect them while other
 * threads emit.
 */
#include "runtime/event_sink.h"

#include <cstdio>

namespace tolvek_runtime {
namespace {

class StderrSink final : public EventSink {
 public:
  void emit(const Event& event) override {
    if (event.level != EventLevel::Warning) return;
    // Target "cache", message "slow" and field ms with value 12 give "WARN cache: slow ms=12".
    std::string line = "WARN " + event.target + ": " + event.message;
    for (const auto& f : event.fields) line += " " + f.name + "=" + f.value;
    line += "\n";
    // One write per event so lines from several threads do not interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

class DiscardSink final : public EventSink {
 public:
  void emit(const Event&) override {}
};

}  // namespace

// The first match wins when a name repeats.
std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::shared_ptr<EventSink> EventSink::standard_error() {
  static const auto sink = std::make_shared<StderrSink>();
  return sink;
}

std::shared_ptr<EventSink> EventSink::discard() {
  static const auto sink = std::make_shared<DiscardSink>();
  return sink;
}

void CapturingEventSink::emit(const Event& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
}

std::vector<Event> CapturingEventSink::events() const {
  std::lock_guard lock(mu_);
  // The copy is made before the lock is released.
  return events_;
}

void CapturingEventSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::vector<Event> CapturingEventSink::with_message(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace tolvek_runtime
