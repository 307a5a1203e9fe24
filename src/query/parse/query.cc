// The query form: map or vector normalisation, the :find, :with and :in
// sections, and the entry point that parses, validates and numbers the
// variables of a query.
#include <algorithm>
#include <string>

#include "query/parse/ast_slots.h"
#include "query/parse/parse.h"
#include "query/parse/validate.h"

namespace tolvek_query::ast {
namespace {

// A keyword with a namespace, such as :a/b, does not open a section; it becomes an element of the
// current one.
bool is_section_keyword(const Edn& e) { return e.is(Edn::Kind::Keyword) && !e.keyword_value().namespace_; }

// The section's elements, or null when the section is absent. `name` is
// the section keyword's name, used in the "must be a vector" message.
QResult<const Edn*> section(const Edn& map, std::string_view name) {
  const Edn* value = map.get(Edn::Keyword(tolvek_core::Keyword(std::nullopt, std::string(name))));
  // An absent section is a success that carries null, so each caller decides whether it is
  // required or has a default.
  if (value == nullptr) return static_cast<const Edn*>(nullptr);
  if (!is_seq(*value)) {
    return parse_error(":" + std::string(name) + " must be a vector");
  }
  return value;
}

QResult<std::vector<FindElem>> parse_find_elems(std::span<const Edn> items) {
  std::vector<FindElem> elems;
  elems.reserve(items.size());
  for (const Edn& item : items) {
    TOLVEK_TRY(FindElem f, parse_find_elem(item));
    elems.push_back(std::move(f));
  }
  return elems;
}

// The shape of the section picks the result shape: "?x ." is a scalar, [?x ...] a collection, [?x
// ?y] a tuple, and plain ?x ?y a relation.
QResult<FindSpec> parse_find(std::span<const Edn> x) {
  if (x.empty()) return parse_error(":find requires at least one element");
  // This comes first because the closing "." is no find element and would make parse_find_elem
  // fail.
  if (x.size() == 2 && is_symbol(x[1], ".")) {
    TOLVEK_TRY(FindElem f, parse_find_elem(x[0]));
    return FindSpec::Scalar(std::move(f));
  }
  if (x.size() == 1 && x[0].is(Edn::Kind::Vector)) {
    std::span<const Edn> inner = x[0].items();
    if (is_collection_form(x[0])) {
      if (inner.size() != 2) return parse_error("collection find takes one element");
      TOLVEK_TRY(FindElem f, parse_find_elem(inner[0]));
      return FindSpec::Coll(std::move(f));
    }
    TOLVEK_TRY(auto elems, parse_find_elems(inner));
    return FindSpec::Tuple(std::move(elems));
  }
  TOLVEK_TRY(auto elems, parse_find_elems(x));
  return FindSpec::Rel(std::move(elems));
}

}  // namespace

QResult<Edn> normalize_to_map(const Edn& query) {
  // The sections of a map are not inspected here; section() checks each one when it is looked up.
  if (query.is(Edn::Kind::Map)) return query;
  if (!query.is(Edn::Kind::Vector)) return parse_error("query must be a map or vector");
  struct Section {
    Edn key;
    std::vector<Edn> items;
  };
  std::vector<Section> sections;
  // Only top-level items are scanned, so keywords inside a clause never split it. [:find ?e :where
  // [?e :name]] becomes {:find [?e] :where [[?e :name]]}. A keyword followed directly by another
  // keyword leaves an empty section.
  for (const Edn& item : query.items()) {
    if (is_section_keyword(item)) {
      sections.push_back(Section{item, {}});
    } else if (sections.empty()) {
      return parse_error("vector query must start with a keyword");
    } else {
      sections.back().items.push_back(item);
    }
  }
  // Stable: a repeated section keeps its sections in input order, so a
  // lookup finds the first one.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& a, const Section& b) { return a.key < b.key; });
  std::vector<EdnPair> pairs;
  pairs.reserve(sections.size());
  for (Section& s : sections) pairs.emplace_back(std::move(s.key), Edn::Vector(std::move(s.items)));
  return Edn::Map(std::move(pairs));
}

QResult<FindElem> parse_find_elem(const Edn& e) {
  if (is_var_symbol(e)) return FindElem::Var(Variable{std::string(e.text())});
  if (!e.is(Edn::Kind::List)) return parse_error("bad find element " + e.display());
  std::span<const Edn> call = e.items();
  if (call.empty()) return parse_error("empty find call");
  if (!call[0].is(Edn::Kind::Symbol)) return parse_error("find call must start with a symbol");
  std::string head(call[0].text());
  // Must precede the aggregate forms: a pull also has three items, and a two-item (pull ?e) would
  // otherwise pass as an aggregate named pull.
  if (head == "pull") {
    if (call.size() != 3) return parse_error("pull takes an entity variable and a pattern");
    TOLVEK_TRY(Variable var, expect_var(call[1]));
    return FindElem::Pull(std::move(var), call[2]);
  }
  if (call.size() == 2) {
    TOLVEK_TRY(Variable var, expect_var(call[1]));
    return FindElem::Agg(std::move(head), std::nullopt, std::move(var));
  }
  // The form with a number, as in (min 3 ?x), which stores 3 beside the name. The name itself is
  // not checked here; make_cells later hands both to aggregate::apply.
  if (call.size() == 3 && call[1].is(Edn::Kind::Long)) {
    TOLVEK_TRY(Variable var, expect_var(call[2]));
    return FindElem::Agg(std::move(head), call[1].long_value(), std::move(var));
  }
  return parse_error("malformed aggregate (" + head + " \u2026)");
}

// A symbol that is no source, % or variable falls through to the vector test and fails there. The
// vector shapes are tested in the same order as in parse_binding, but each position must be a
// variable, so the blank _ is refused.
QResult<InSpec> parse_in_spec(const Edn& e) {
  if (e.is(Edn::Kind::Symbol)) {
    std::string_view text = e.text();
    if (text.starts_with('$')) return InSpec::Db(std::string(text));
    if (text == "%") return InSpec::Rules();
    if (text.starts_with('?')) return InSpec::Scalar(Variable{std::string(text)});
  }
  if (!e.is(Edn::Kind::Vector)) return parse_error("bad :in binding " + e.display());
  std::span<const Edn> items = e.items();
  if (is_collection_form(e)) {
    if (items.size() != 2) return parse_error("collection binding takes one variable");
    TOLVEK_TRY(Variable var, expect_var(items[0]));
    return InSpec::Coll(std::move(var));
  }
  if (items.size() == 1 && items[0].is(Edn::Kind::Vector)) {
    TOLVEK_TRY(auto vars, expect_vars(items[0].items()));
    return InSpec::Rel(std::move(vars));
  }
  TOLVEK_TRY(auto vars, expect_vars(items));
  return InSpec::Tuple(std::move(vars));
}

QResult<Query> parse_query(const Edn& edn) {
  // The section pointers below point into this map, so it has to live until the last section is
  // parsed.
  TOLVEK_TRY(Edn map, normalize_to_map(edn));
  Query q;

  TOLVEK_TRY(const Edn* find, section(map, "find"));
  if (find == nullptr) return parse_error("query requires :find");
  TOLVEK_TRY(q.find, parse_find(find->items()));

  TOLVEK_TRY(const Edn* with, section(map, "with"));
  if (with != nullptr) {
    TOLVEK_TRY(q.with, expect_vars(with->items()));
  }

  TOLVEK_TRY(const Edn* in, section(map, "in"));
  // Only a missing :in gets the default source. An :in that is present but empty leaves q.in
  // empty.
  if (in == nullptr) {
    q.in.push_back(InSpec::Db("$"));
  } else {
    q.in.reserve(in->items().size());
    for (const Edn& item : in->items()) {
      TOLVEK_TRY(InSpec spec, parse_in_spec(item));
      q.in.push_back(std::move(spec));
    }
  }

  TOLVEK_TRY(const Edn* where, section(map, "where"));
  // A query may omit :where; its find variables must then come from :in to pass validation.
  if (where != nullptr) {
    q.where.reserve(where->items().size());
    for (const Edn& item : where->items()) {
      TOLVEK_TRY(Clause c, parse_clause(item));
      q.where.push_back(std::move(c));
    }
  }

  TOLVEK_CHECK(validate(q));
  // Needs the complete tree, because one more name could shift the index of others. Validation can
  // run before it since it compares names, not slots.
  assign_slots(q);
  return q;
}

}  // namespace tolvek_query::ast
