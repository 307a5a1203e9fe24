// The parsed query tree: Query and the types below it (FindSpec, FindElem,
// InSpec, Clause, Term, Binding, BindTarget) and RuleDef, the parsed form of
// one rule definition.
//
// ast::parse_query and ast::parse_rules build these trees; validation, the
// planner and the executor read them. A tree is a plain value: it owns all
// its parts (EDN constants are Edn values, whose payloads are shared
// immutably), is never changed after parsing, and may be read from several
// threads at once.
//
// Variables keep their full symbol text ("?x") for messages and for the
// name order of binding rows. Each variable also carries a slot: the index
// of its name in the variable table of the tree that holds it
// (Query::vars, RuleDef::vars). The table is sorted by name in byte order
// and has no duplicates, so slot order is name order and an executor can
// keep a row as an array indexed by slot. A rule definition is its own
// scope with its own table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "query/edn_names.h"

namespace tolvek_query {
namespace ast {

// A variable as written ("?x", or "?" alone) and its slot in the owning
// tree's variable table. Equality compares the name and the slot.
struct Variable {
  std::string name;
  uint32_t slot = 0;

  friend bool operator==(const Variable&, const Variable&) = default;
};

// One position of a data pattern, or one argument of a call or rule call.
struct Term {
  enum class Kind : uint8_t { Const, Var, Blank };

  // The symbol "_" is Blank, a symbol starting with "?" is a variable, any
  // other value (other symbols included) is a constant copy of it. Never
  // fails. The variable's slot is 0 until the tree's slots are assigned.
  static Term parse(const Edn& e);

  static Term Const(Edn value);
  static Term Var(std::string name, uint32_t slot = 0);
  static Term Blank() { return Term(); }

  bool is_const() const { return kind == Kind::Const; }
  bool is_var() const { return kind == Kind::Var; }
  bool is_blank() const { return kind == Kind::Blank; }

  Kind kind = Kind::Blank;
  Edn value;     // Const only
  Variable var;  // Var only

  friend bool operator==(const Term&, const Term&) = default;
};

// One column of the result.
struct FindElem {
  enum class Kind : uint8_t { Var, Agg, Pull };

  static FindElem Var(Variable var);
  // `name` is not checked against the known aggregates; `n` is kept exactly
  // as written (its sign is checked when the aggregate runs).
  static FindElem Agg(std::string name, std::optional<int64_t> n, Variable var);
  // `pattern` stays unparsed until a result is rendered.
  static FindElem Pull(Variable var, Edn pattern);

  Kind kind = Kind::Var;
  Variable var;              // every kind
  std::string name;          // Agg only
  std::optional<int64_t> n;  // Agg only
  Edn pattern;               // Pull only

  friend bool operator==(const FindElem&, const FindElem&) = default;
};

// The shape of the result.
class FindSpec {
 public:
  enum class Kind : uint8_t {
    Rel = 0,     // a vector of row vectors
    Coll = 1,    // a vector of the single values
    Tuple = 2,   // one row vector or nil
    Scalar = 3,  // one value or nil
  };

  static FindSpec Rel(std::vector<FindElem> elems) { return FindSpec(Kind::Rel, std::move(elems)); }
  static FindSpec Coll(FindElem elem) { return FindSpec(Kind::Coll, {std::move(elem)}); }
  static FindSpec Tuple(std::vector<FindElem> elems) { return FindSpec(Kind::Tuple, std::move(elems)); }
  static FindSpec Scalar(FindElem elem) { return FindSpec(Kind::Scalar, {std::move(elem)}); }

  FindSpec() = default;

  Kind kind() const { return kind_; }
  // The elements a result row holds, in order: the one element of Coll and
  // Scalar, all elements of Rel and Tuple.
  std::span<const FindElem> elems() const { return elems_; }
  std::span<FindElem> mutable_elems() { return elems_; }

  friend bool operator==(const FindSpec&, const FindSpec&) = default;

 private:
  FindSpec(Kind kind, std::vector<FindElem> elems) : kind_(kind), elems_(std::move(elems)) {}

  Kind kind_ = Kind::Rel;
  std::vector<FindElem> elems_;
};

// One :in binding.
struct InSpec {
  enum class Kind : uint8_t { Db, Rules, Scalar, Tuple, Coll, Rel };

  static InSpec Db(std::string source);
  static InSpec Rules();
  static InSpec Scalar(Variable var);
  static InSpec Tuple(std::vector<Variable> vars);
  static InSpec Coll(Variable var);
  static InSpec Rel(std::vector<Variable> vars);

  // Db("$"), Rules, Scalar("?x"), Tuple(["?a", "?b"]), Coll("?x"),
  // Rel(["?a", "?b"]); quoted by the input-mismatch error of a query run.
  std::string debug() const;

  Kind kind = Kind::Db;
  std::string source;          // Db only
  std::vector<Variable> vars;  // Scalar and Coll: one; Tuple and Rel: all

  friend bool operator==(const InSpec&, const InSpec&) = default;
};

// One target of a function clause's binding form: a variable or the blank.
struct BindTarget {
  static BindTarget Var(Variable var) { return BindTarget{std::move(var)}; }
  static BindTarget Blank() { return BindTarget{}; }

  bool is_blank() const { return !var.has_value(); }

  std::optional<Variable> var;  // absent for the blank "_"

  friend bool operator==(const BindTarget&, const BindTarget&) = default;
};

// The binding form of a function clause.
struct Binding {
  enum class Kind : uint8_t { Scalar, Tuple, Coll, Rel };

  static Binding Scalar(Variable var);
  static Binding Tuple(std::vector<BindTarget> targets);
  static Binding Coll(BindTarget target);
  static Binding Rel(std::vector<BindTarget> targets);

  Kind kind = Kind::Scalar;
  // Scalar: one variable target; Coll: one target; Tuple and Rel: all.
  std::vector<BindTarget> targets;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The five positions of a datom and of a data pattern, in this order.
enum class Position : uint8_t { E = 0, A, V, Tx, Added };

// One where clause.
struct Clause {
  // Data pattern: source ("$" when none was written) and the five
  // positions; positions not written are blank.
  struct Pattern {
    std::string src = "$";
    // Indexed by Position.
    std::array<Term, 5> terms;

    const Term& term(Position p) const { return terms[static_cast<size_t>(p)]; }
    const Term& e() const { return term(Position::E); }
    const Term& a() const { return term(Position::A); }
    const Term& v() const { return term(Position::V); }
    const Term& tx() const { return term(Position::Tx); }
    const Term& added() const { return term(Position::Added); }

    friend bool operator==(const Pattern&, const Pattern&) = default;
  };
  // [(name args...)]
  struct Pred {
    std::string name;
    std::vector<Term> args;
    friend bool operator==(const Pred&, const Pred&) = default;
  };
  // [(name args...) binding]
  struct Fn {
    std::string name;
    std::vector<Term> args;
    Binding binding;
    friend bool operator==(const Fn&, const Fn&) = default;
  };
  // (not ...) without join variables, (not-join [vars] ...) with them.
  struct Not {
    std::string src = "$";
    std::optional<std::vector<Variable>> join_vars;
    std::vector<Clause> clauses;
    friend bool operator==(const Not&, const Not&) = default;
  };
  // (or ...) without join variables, (or-join [vars] ...) with them. Each
  // branch is a list of clauses (an (and ...) branch may hold none).
  struct Or {
    std::string src = "$";
    std::optional<std::vector<Variable>> join_vars;
    std::vector<std::vector<Clause>> branches;
    friend bool operator==(const Or&, const Or&) = default;
  };
  // (name args...): a call of a rule; it keeps no source.
  struct Rule {
    std::string name;
    std::vector<Term> args;
    friend bool operator==(const Rule&, const Rule&) = default;
  };

  using Node = std::variant<Pattern, Pred, Fn, Not, Or, Rule>;

  // Any of the six clause structs converts to a Clause.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Clause> && std::is_constructible_v<Node, T&&>) Clause(T&& n)
      : node(std::forward<T>(n)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node);
  }

  Node node;

  friend bool operator==(const Clause&, const Clause&) = default;
};

// A parsed query.
struct Query {
  FindSpec find;
  std::vector<Variable> with;
  std::vector<InSpec> in;
  std::vector<Clause> where;
  // Every variable name the query mentions, sorted bytewise, distinct; a
  // Variable's slot indexes this table.
  std::vector<std::string> vars;

  friend bool operator==(const Query&, const Query&) = default;
};

// One definition of a rule. Several definitions sharing a name are the
// alternatives of one rule.
struct RuleDef {
  std::string name;
  std::vector<Variable> required;  // must be bound when the rule is called
  std::vector<Variable> params;    // the other parameters
  std::vector<Clause> body;
  // Every variable name of this definition (head and body), sorted
  // bytewise, distinct; a Variable's slot indexes this table.
  std::vector<std::string> vars;

  friend bool operator==(const RuleDef&, const RuleDef&) = default;
};

// True for a symbol whose text is non-empty and starts with "?".
bool is_var_symbol(const Edn& e);
// True for a symbol whose text is exactly `text`.
bool is_symbol(const Edn& e, std::string_view text);
// True for a list or a vector: the forms accepted wherever a sequence is.
bool is_seq(const Edn& e);
// True for a vector whose last element is the symbol "..." (the collection
// form of find elements, :in bindings and function bindings).
bool is_collection_form(const Edn& e);

}  // namespace ast

using ast::Binding;
using ast::BindTarget;
using ast::Clause;
using ast::FindElem;
using ast::FindSpec;
using ast::InSpec;
using ast::Position;
using ast::Query;
using ast::RuleDef;
using ast::Term;

}  // namespace tolvek_query
