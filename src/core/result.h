// Result<T, E>: the value of a fallible operation, either a T or an error E.
//
// Every module reports failures through its own error type E with fixed
// message texts; an outer module wraps the inner error rather than
// re-describing it. Result is a plain value type (no thread-safety of its
// own). Accessing the wrong alternative is a programming error and aborts.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvek_core {

// Wrapper that marks a value as the error alternative: `return Err(e);`.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Err<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check_value(), std::get<0>(v_); }
  const T& value() const& { return check_value(), std::get<0>(v_); }
  T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return check_error(), std::get<1>(v_); }
  const E& error() const& { return check_error(), std::get<1>(v_); }
  E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

 private:
  void check_value() const {
    if (v_.index() != 0) std::abort();
  }
  void check_error() const {
    if (v_.index() != 1) std::abort();
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class E2>
    requires std::is_constructible_v<E, E2&&>
  Result(Err<E2> e) : e_(std::move(e.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (e_) std::abort();
  }
  E& error() & { return *checked(); }
  const E& error() const& { return *checked(); }
  E&& error() && { return std::move(*checked()); }

 private:
  const std::optional<E>& checked() const {
    if (!e_) std::abort();
    return e_;
  }
  std::optional<E>& checked() {
    if (!e_) std::abort();
    return e_;
  }
  std::optional<E> e_;
};

}  // namespace tolvek_core

// Evaluates `expr` (a Result); on error returns the error from the enclosing
// function (converted to its error type), else binds the value to `var`.
#define TOLVEK_CONCAT_INNER(a, b) a##b
#define TOLVEK_CONCAT(a, b) TOLVEK_CONCAT_INNER(a, b)
#define TOLVEK_TRY(var, expr)                                                   \
  auto TOLVEK_CONCAT(tolvek_try_, __LINE__) = (expr);                           \
  if (!TOLVEK_CONCAT(tolvek_try_, __LINE__).ok())                               \
    return ::tolvek_core::Err{std::move(TOLVEK_CONCAT(tolvek_try_, __LINE__)).error()}; \
  var = std::move(TOLVEK_CONCAT(tolvek_try_, __LINE__)).value()

// Like TOLVEK_TRY for a Result<void, E>.
#define TOLVEK_CHECK(expr)                                                      \
  do {                                                                          \
    auto tolvek_check_ = (expr);                                                \
    if (!tolvek_check_.ok()) return ::tolvek_core::Err{std::move(tolvek_check_).error()}; \
  } while (0)
