// Pull patterns: the parsed form of a pull pattern written as EDN, and its
// parser.
//
//   [:db/id :person/name *]                plain attributes, the entity id, all attributes
//   [[:person/name :as "n" :default "?"]]  an attribute with options (matched by name)
//   [[:person/nickname :limit nil]]        every value (the default limit is 1000)
//   [:person/_parent]                      a reverse attribute: the referring entities
//   [{:person/parent ...}]                 follow references with this pattern, to any depth
//   [{:person/parent 2}]                   ... two more levels
//   [{:person/address [:address/city]}]    pull referenced entities with a nested pattern
//
// Every syntax error is QueryError::Parse with a fixed text, an unknown
// attribute is QueryError::UnknownIdent. Nested patterns may nest at most
// kMaxPatternNesting deep, so parsing uses bounded stack whatever the input.
//
// Ownership: a PullPattern owns its specs; nested patterns are shared
// (immutable once parsed), so copying a pattern is cheap. Parsing is a pure
// function of its input; parsed patterns may be read from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "core/entity_id.h"
#include "core/keyword.h"
#include "core/result.h"
#include "db/database.h"
#include "db/idents.h"
#include "query/edn_names.h"
#include "query/error.h"

namespace tolvek_query::pull {

// How many patterns may nest inside one another ({:a [{:b [...]}]} is two).
inline constexpr int kMaxPatternNesting = 256;

// The number of values a spec without :limit includes.
inline constexpr uint64_t kDefaultLimit = 1000;

// An attribute of a spec: its id, its direction, and the keyword exactly as
// the pattern wrote it (the entry's key unless :as replaces it).
struct PullAttr {
  bool reverse = false;
  tolvek_core::EntityId id;
  tolvek_core::Keyword key;

  friend bool operator==(const PullAttr&, const PullAttr&) = default;
};

// :limit not given (kDefaultLimit values), nil (all values), or a count.
class PullLimit {
 public:
  enum class Kind : uint8_t { NotGiven, Unlimited, Count };

  static PullLimit not_given() { return PullLimit(Kind::NotGiven, kDefaultLimit); }
  static PullLimit unlimited() { return PullLimit(Kind::Unlimited, std::numeric_limits<uint64_t>::max()); }
  static PullLimit count(uint64_t n) { return PullLimit(Kind::Count, n); }

  Kind kind() const { return kind_; }
  // The most values the attribute spec includes.
  uint64_t cap() const { return cap_; }

  friend bool operator==(const PullLimit&, const PullLimit&) = default;

 private:
  PullLimit(Kind k, uint64_t cap) : kind_(k), cap_(cap) {}
  Kind kind_;
  uint64_t cap_;
};

struct PullPattern;

// What to do with the entities a spec's references lead to.
struct SubSelect {
  enum class Kind : uint8_t {
    Unbounded,  // `...`: recurse with the enclosing pattern, to any depth
    Depth,      // n: recurse with the enclosing pattern, n more levels
    Plain,      // no sub-selection
    Pattern,    // pull referenced entities with a nested pattern
  };

  static SubSelect unbounded() { return SubSelect{Kind::Unbounded, 0, nullptr}; }
  static SubSelect depth(uint64_t n) { return SubSelect{Kind::Depth, n, nullptr}; }
  static SubSelect plain() { return SubSelect{Kind::Plain, 0, nullptr}; }
  static SubSelect nested(std::shared_ptr<const PullPattern> p) {
    return SubSelect{Kind::Pattern, 0, std::move(p)};
  }

  Kind kind = Kind::Plain;
  uint64_t levels = 0;                         // Depth only
  std::shared_ptr<const PullPattern> pattern;  // Pattern only, never null there
};

struct PullSpec {
  PullAttr attr;
  PullLimit limit = PullLimit::not_given();
  SubSelect sub;
  std::optional<Edn> as;        // the entry's key instead of attr.key
  std::optional<Edn> default_;  // the entry's value when there is no value
};

struct PullPattern {
  std::vector<PullSpec> specs;  // in pattern order
  bool wildcard = false;        // `*`: every attribute of the entity
  bool db_id = false;           // `:db/id`: the entity id
};

// Parses a whole pattern (a list or vector), resolving attributes with the
// database's idents.
QResult<PullPattern> parse_pattern(const tolvek_db::Db& db, const Edn& edn);

// Parses one attribute spec: a keyword, or a vector of a keyword and option
// pairs (:as, :limit, :default, recognised by name whatever the namespace).
// `sub` is the sub-selection the attribute spec gets.
QResult<PullSpec> parse_attr_spec(const tolvek_db::Idents& idents, const Edn& edn, SubSelect sub);

// A keyword whose name begins with "_" is the reverse of the attribute
// named without it; any other keyword is a forward attribute. Unknown
// attributes fail with UnknownIdent naming the keyword looked up.
QResult<PullAttr> resolve_attr(const tolvek_db::Idents& idents, const tolvek_core::Keyword& keyword);

}  // namespace tolvek_query::pull
