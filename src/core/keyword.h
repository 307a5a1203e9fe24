// Keyword: a name with an optional namespace, such as :db/ident.
//
// Keywords name attributes, idents, enumerated values and keys of EDN maps.
// Neither part is validated: any text is accepted. A Keyword owns copies of
// both texts; it is a plain value (no thread-safety of its own, safe to share
// read-only).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvek_core {

struct Keyword {
  // Absent for a keyword without a namespace (which differs from an empty
  // namespace).
  std::optional<std::string> namespace_;
  std::string name;

  Keyword() = default;
  Keyword(std::optional<std::string> ns, std::string nm) : namespace_(std::move(ns)), name(std::move(nm)) {}

  // Splits at the first "/" unless it is the text's first or last character,
  // in which case the whole text is the name. A leading ":" is kept.
  static Keyword parse(std::string_view text);

  // ":ns/name", or ":name" without a namespace.
  std::string display() const;
  // Keyword { namespace: Some("ns"), name: "name" }
  std::string debug() const;

  // Namespace first (absent before any present one), then name, both in
  // unsigned byte order.
  friend std::strong_ordering operator<=>(const Keyword& a, const Keyword& b);
  friend bool operator==(const Keyword& a, const Keyword& b) = default;
};

struct KeywordHash {
  size_t operator()(const Keyword& k) const noexcept;
};

}  // namespace tolvek_core

template <>
struct std::hash<tolvek_core::Keyword> {
  size_t operator()(const tolvek_core::Keyword& k) const noexcept { return tolvek_core::KeywordHash{}(k); }
};
