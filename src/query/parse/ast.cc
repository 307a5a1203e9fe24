/*
 * Builds the nodes of the query tree and answers the shape questions asked of raw EDN. Each
 * factory starts from a default node and sets the kind plus the fields that kind uses. The rest
 * stay at their defaults, which matters because the defaulted equality operators compare unused
 * fields as well.
 */
#include "query/parse/ast.h"

#include "core/debug_quote.h"

namespace tolvek_query {
namespace ast {

bool is_var_symbol(const Edn& e) { return e.is(Edn::Kind::Symbol) && e.text().starts_with('?'); }

bool is_symbol(const Edn& e, std::string_view text) { return e.is(Edn::Kind::Symbol) && e.text() == text; }

bool is_seq(const Edn& e) { return e.is(Edn::Kind::List) || e.is(Edn::Kind::Vector); }

// Does not check the length: [?x ...] passes and so does a vector holding only the symbol, so code
// that wants the element before it must test the size itself. A list (?x ...) fails.
bool is_collection_form(const Edn& e) {
  return e.is(Edn::Kind::Vector) && !e.items().empty() && is_symbol(e.items().back(), "...");
}

// Both tests look at symbols only, so the string "?x" becomes a constant, as does the symbol foo.
Term Term::parse(const Edn& e) {
  if (is_symbol(e, "_")) return Blank();
  if (is_var_symbol(e)) return Var(std::string(e.text()));
  return Const(e);
}

Term Term::Const(Edn value) {
  Term t;
  t.kind = Kind::Const;
  t.value = std::move(value);
  return t;
}

Term Term::Var(std::string name, uint32_t slot) {
  Term t;
  t.kind = Kind::Var;
  t.var = Variable{std::move(name), slot};
  return t;
}

FindElem FindElem::Var(Variable var) {
  FindElem f;
  f.kind = Kind::Var;
  f.var = std::move(var);
  return f;
}

FindElem FindElem::Agg(std::string name, std::optional<int64_t> n, Variable var) {
  FindElem f;
  f.kind = Kind::Agg;
  f.name = std::move(name);
  f.n = n;
  f.var = std::move(var);
  return f;
}

FindElem FindElem::Pull(Variable var, Edn pattern) {
  FindElem f;
  f.kind = Kind::Pull;
  f.var = std::move(var);
  f.pattern = std::move(pattern);
  return f;
}

InSpec InSpec::Db(std::string source) {
  InSpec s;
  s.kind = Kind::Db;
  s.source = std::move(source);
  return s;
}

InSpec InSpec::Rules() {
  InSpec s;
  s.kind = Kind::Rules;
  return s;
}

InSpec InSpec::Scalar(Variable var) {
  InSpec s;
  s.kind = Kind::Scalar;
  s.vars.push_back(std::move(var));
  return s;
}

InSpec InSpec::Tuple(std::vector<Variable> vars) {
  InSpec s;
  s.kind = Kind::Tuple;
  s.vars = std::move(vars);
  return s;
}

InSpec InSpec::Coll(Variable var) {
  InSpec s;
  s.kind = Kind::Coll;
  s.vars.push_back(std::move(var));
  return s;
}

InSpec InSpec::Rel(std::vector<Variable> vars) {
  InSpec s;
  s.kind = Kind::Rel;
  s.vars = std::move(vars);
  return s;
}

namespace {

// An empty list still prints its brackets, giving Tuple([]) or Rel([]) in InSpec::debug.
void append_var_list(std::string& out, const std::vector<Variable>& vars) {
  out += '[';
  for (size_t i = 0; i < vars.size(); ++i) {
    if (i > 0) out += ", ";
    tolvek_core::append_debug_quote(out, vars[i].name);
  }
  out += ']';
}

}  // namespace

// Rules returns early because the shared tail adds a closing parenthesis. Scalar and Coll use
// at(0), which throws on an empty vars; the factories put one variable there, and a spec filled by
// hand must do the same.
std::string InSpec::debug() const {
  std::string out;
  switch (kind) {
    case Kind::Db:
      out = "Db(";
      tolvek_core::append_debug_quote(out, source);
      break;
    case Kind::Rules:
      return "Rules";
    case Kind::Scalar:
      out = "Scalar(";
      tolvek_core::append_debug_quote(out, vars.at(0).name);
      break;
    case Kind::Coll:
      out = "Coll(";
      tolvek_core::append_debug_quote(out, vars.at(0).name);
      break;
    case Kind::Tuple:
      out = "Tuple(";
      append_var_list(out, vars);
      break;
    case Kind::Rel:
      out = "Rel(";
      append_var_list(out, vars);
      break;
  }
  out += ')';
  return out;
}

Binding Binding::Scalar(Variable var) {
  Binding b;
  b.kind = Kind::Scalar;
  b.targets.push_back(BindTarget::Var(std::move(var)));
  return b;
}

Binding Binding::Tuple(std::vector<BindTarget> targets) {
  Binding b;
  b.kind = Kind::Tuple;
  b.targets = std::move(targets);
  return b;
}

// The target may be blank here, whereas Scalar takes a Variable and so cannot hold a blank.
Binding Binding::Coll(BindTarget target) {
  Binding b;
  b.kind = Kind::Coll;
  b.targets.push_back(std::move(target));
  return b;
}

Binding Binding::Rel(std::vector<BindTarget> targets) {
  Binding b;
  b.kind = Kind::Rel;
  b.targets = std::move(targets);
  return b;
}

}  // namespace ast
}  // namespace tolvek_query
