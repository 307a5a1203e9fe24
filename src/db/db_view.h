// DbView: which part of a database value's recorded history it shows.
//
//   Current    the current state
//   AsOf(t)    the state after the transactions with t at most the given t
//   Since(t)   the current-state facts asserted after t
//   History    every assertion and retraction (except no-history attributes)
//
// Two views that show the same data have equal effective views and may share
// their index and statistics cells. Plain value; safe to copy anywhere.
#pragma once

#include <cstdint>
#include <string>

namespace tolvek_db {

class DbView {
 public:
  // Numbered in this order.
  enum class Kind : uint8_t { Current = 0, AsOf = 1, Since = 2, History = 3 };

  static constexpr DbView Current() { return DbView(Kind::Current, 0); }
  static constexpr DbView AsOf(uint64_t t) { return DbView(Kind::AsOf, t); }
  static constexpr DbView Since(uint64_t t) { return DbView(Kind::Since, t); }
  static constexpr DbView History() { return DbView(Kind::History, 0); }

  constexpr DbView() = default;

  constexpr Kind kind() const { return kind_; }
  constexpr uint8_t number() const { return static_cast<uint8_t>(kind_); }
  // The basis t of AsOf and Since; 0 for the others.
  constexpr uint64_t t() const { return t_; }

  // "Current", "AsOf(5)", "Since(3)", "History".
  std::string debug() const;

  // Same variant and, for AsOf and Since, the same t.
  friend constexpr bool operator==(DbView a, DbView b) { return a.kind_ == b.kind_ && a.t_ == b.t_; }

 private:
  constexpr DbView(Kind k, uint64_t t) : kind_(k), t_(t) {}
  Kind kind_ = Kind::Current;
  uint64_t t_ = 0;  // always 0 for Current and History, so == compares t only where it matters
};

// The view that shows the same data as `view` does in a value with basis
// `basis_t`: AsOf(t >= basis_t) and Since(0) show the current state.
DbView effective_view(DbView view, uint64_t basis_t);

}  // namespace tolvek_db
