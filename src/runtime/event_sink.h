// Structured warning events: a target, a level, a message and named text
// fields.
//
// Every layer reports problems it recovers from (a corrupt cache object, a
// failed admission) as events rather than errors. An EventSink receives
// them; `standard_error()` writes one line per Warning to stderr and drops
// Debug events, and CapturingEventSink keeps every event for tests to
// inspect. Code that raises events takes its sink from the environment it
// was opened with (runtime/env.h), standard error by default.
//
// Levels: Warning is for an operator to see. Debug is for failures a
// component recovers from by design and keeps to itself (a connection's
// background task reports nothing to anybody), so only a sink that was
// installed on purpose (a test's, a host's) sees them.
//
// Thread-safety: sinks receive events from any thread concurrently; the
// provided sinks are safe for that.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvek_runtime {

enum class EventLevel { Warning, Debug };

struct EventField {
  std::string name;
  std::string value;
  friend bool operator==(const EventField&, const EventField&) = default;
};

struct Event {
  std::string target;
  EventLevel level = EventLevel::Warning;
  std::string message;
  std::vector<EventField> fields;

  // The value of the field `name`, if the event has it.
  std::optional<std::string> field(std::string_view name) const;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const Event& event) = 0;

  // One line per Warning on stderr: "WARN <target>: <message> name=value...";
  // Debug events are dropped.
  static std::shared_ptr<EventSink> standard_error();
  // Drops every event.
  static std::shared_ptr<EventSink> discard();
};

// Keeps every event in arrival order.
class CapturingEventSink final : public EventSink {
 public:
  void emit(const Event& event) override;
  std::vector<Event> events() const;
  // The events with message `message`.
  std::vector<Event> with_message(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace tolvek_runtime
