// Test support for the query parser tests: a small EDN text reader, so test
// tables can write queries as text, and a compact rendering of parsed trees,
// so expected trees are one line each.
//
// The reader accepts only what the tests write (nil, booleans, longs,
// doubles, strings with \" \\ \n \t escapes, keywords, symbols, lists,
// vectors, maps, sets, #tag values); it sorts maps and sets as EDN
// producers must. Malformed text is a test bug and fails the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/edn_names.h"
#include "query/parse/ast.h"

namespace tolvek_query::test {

// Recursive descent over one string with a single cursor, pos_: read() picks a form by its first
// character, and read_until() calls it back for the items of a collection. Errors are recorded as
// non-fatal test failures and a value is still returned, so callers need no error path.
class EdnTextReader {
 public:
  explicit EdnTextReader(std::string_view text) : s_(text) {}

  // Reads exactly one form. For "1 2" it takes the 1, stops the cursor on the 2 and fails, since
  // the text is not used up.
  Edn read_all() {
    Edn e = read();
    skip_space();
    EXPECT_EQ(pos_, s_.size()) << "trailing text in " << s_;
    return e;
  }

 private:
  // The cast is needed because isspace is undefined for negative char values, which bytes of
  // non-ASCII text can be.
  static bool is_delim(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == '{' || c == '}' || c == '"';
  }

  // Commas count as space, as in EDN, so "{:a 1, :b 2}" yields four items.
  void skip_space() {
    while (pos_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == ','))
      ++pos_;
  }

  // Returns an empty string, without moving, when the cursor is on a delimiter. read() uses that
  // to detect a stray closing bracket.
  std::string token() {
    size_t start = pos_;
    while (pos_ < s_.size() && !is_delim(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // The caller has already stepped past the opening bracket; the closing one is consumed here. A
  // wrong closer, as in "(1]", goes to read(), which reports it and steps over it, so the loop
  // still advances.
  std::vector<Edn> read_until(char close) {
    std::vector<Edn> items;
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) {
        ADD_FAILURE() << "unclosed " << close << " in " << s_;
        return items;
      }
      if (s_[pos_] == close) {
        ++pos_;
        return items;
      }
      items.push_back(read());
    }
  }

  Edn read() {
    skip_space();
    if (pos_ >= s_.size()) {
      ADD_FAILURE() << "unexpected end of " << s_;
      return Edn::Nil();
    }
    char c = s_[pos_];
    // The comma operator moves past the bracket before read_until() starts.
    if (c == '(') return ++pos_, Edn::List(read_until(')'));
    if (c == '[') return ++pos_, Edn::Vector(read_until(']'));
    if (c == '{') {
      ++pos_;
      std::vector<Edn> items = read_until('}');
      // With an odd count the test fails and the loop below leaves out the last item, as it has no
      // partner.
      EXPECT_EQ(items.size() % 2, 0u) << s_;
      std::vector<EdnPair> pairs;
      for (size_t i = 0; i + 1 < items.size(); i += 2) pairs.emplace_back(items[i], items[i + 1]);
      // Keys decide the order alone. Equal keys stay in written order and are both kept, unlike
      // set items, which are made unique.
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const EdnPair& a, const EdnPair& b) { return a.first < b.first; });
      return Edn::Map(std::move(pairs));
    }
    // Must be tested before the plain tag branch, which would read "#{1}" as a tag with an empty
    // name.
    if (c == '#' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{') {
      pos_ += 2;
      std::vector<Edn> items = read_until('}');
      // unique() drops only neighbouring duplicates, so the sort has to come first: "#{2 1 2}"
      // becomes 1, 2.
      std::sort(items.begin(), items.end());
      items.erase(std::unique(items.begin(), items.end()), items.end());
      return Edn::Set(std::move(items));
    }
    if (c == '#') {
      ++pos_;
      // The tag is read in its own statement because the order in which function arguments are
      // evaluated is unspecified, and both reads move the cursor.
      std::string tag = token();
      return Edn::Tagged(tag, read());
    }
    if (c == '"') return read_string();
    std::string tok = token();
    if (tok.empty()) {
      ADD_FAILURE() << "unexpected " << c << " in " << s_;
      // Stepping over the character keeps read_until() from meeting it again forever.
      ++pos_;
      return Edn::Nil();
    }
    if (tok == "nil") return Edn::Nil();
    if (tok == "true") return Edn::Bool(true);
    if (tok == "false") return Edn::Bool(false);
    if (tok[0] == ':') return Edn::keyword(std::string_view(tok).substr(1));
    // A sign makes a number only if a digit follows: "-7" is a long, while "-" and "+" stay
    // symbols, as the arithmetic names need.
    size_t digit = (tok[0] == '-' || tok[0] == '+') ? 1 : 0;
    if (digit < tok.size() && std::isdigit(static_cast<unsigned char>(tok[digit]))) {
      // A point or an exponent letter selects a double, so "2.0" and "1e3" are doubles and "2" is
      // a long.
      if (tok.find_first_of(".eE") != std::string::npos)
        return Edn::Double(std::strtod(tok.c_str(), nullptr));
      return Edn::Long(std::strtoll(tok.c_str(), nullptr, 10));
    }
    return Edn::Symbol(tok);
  }

  // Starts on the opening quote. An escaped character is consumed together with its backslash, so
  // \" does not end the string. If the closing quote is missing, the last step leaves pos_ past
  // the end, and the end check in read_all() or read_until() then fails.
  Edn read_string() {
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) {
        char e = s_[pos_++];
        // Characters other than n and t stand for themselves, which covers \" and \\.
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      out += c;
    }
    ++pos_;
    return Edn::Str(out);
  }

  // A view, so the text must outlive the reader.
  std::string_view s_;
  size_t pos_ = 0;
};

inline Edn edn(std::string_view text) { return EdnTextReader(text).read_all(); }

// --- Rendering of parsed trees ---------------------------------------------
// Terms as EDN (variables "?x", blank "_", constants printed); patterns with
// all five positions and their source; every or branch as (and ...).

inline std::string render(const ast::Term& t) {
  switch (t.kind) {
    case ast::Term::Kind::Var:
      return t.var.name;
    case ast::Term::Kind::Blank:
      return "_";
    case ast::Term::Kind::Const:
      return t.value.display();
  }
  return "?";
}

template <class T, class F>
std::string join(const std::vector<T>& items, F f, const char* sep = " ") {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += f(items[i]);
  }
  return out;
}

inline std::string render_vars(const std::vector<ast::Variable>& vars) {
  return "[" + join(vars, [](const ast::Variable& v) { return v.name; }) + "]";
}

inline std::string render(const ast::BindTarget& t) { return t.var ? t.var->name : "_"; }

inline std::string render(const ast::Binding& b) {
  auto targets = join(b.targets, [](const ast::BindTarget& t) { return render(t); });
  switch (b.kind) {
    case ast::Binding::Kind::Scalar:
      return targets;
    case ast::Binding::Kind::Tuple:
      return "[" + targets + "]";
    case ast::Binding::Kind::Coll:
      return "[" + targets + " ...]";
    case ast::Binding::Kind::Rel:
      return "[[" + targets + "]]";
  }
  return "?";
}

// Declared ahead because render_clauses() and this function call each other for nested clauses.
inline std::string render(const ast::Clause& c);

inline std::string render_clauses(const std::vector<ast::Clause>& cs) {
  return join(cs, [](const ast::Clause& c) { return render(c); });
}

inline std::string render(const ast::Clause& c) {
  // Each term brings its own leading space and the separator is empty, so a call without arguments
  // prints as "(r)" with no trailing blank.
  auto terms = [](const std::vector<ast::Term>& ts) {
    return join(
        ts, [](const ast::Term& t) { return " " + render(t); }, "");
  };
  if (auto* p = c.get_if<ast::Clause::Pattern>()) {
    std::string out = "[" + p->src;
    for (const ast::Term& t : p->terms) out += " " + render(t);
    return out + "]";
  }
  if (auto* p = c.get_if<ast::Clause::Pred>()) return "[(" + p->name + terms(p->args) + ")]";
  if (auto* f = c.get_if<ast::Clause::Fn>())
    return "[(" + f->name + terms(f->args) + ") " + render(f->binding) + "]";
  if (auto* r = c.get_if<ast::Clause::Rule>()) return "(" + r->name + terms(r->args) + ")";
  if (auto* n = c.get_if<ast::Clause::Not>()) {
    std::string out =
        n->join_vars ? "(not-join " + n->src + " " + render_vars(*n->join_vars) : "(not " + n->src;
    for (const ast::Clause& inner : n->clauses) out += " " + render(inner);
    return out + ")";
  }
  // Or is the one alternative left. If a new clause kind had no branch above, std::get would throw
  // instead of printing it wrongly.
  const auto& o = std::get<ast::Clause::Or>(c.node);
  std::string out = o.join_vars ? "(or-join " + o.src + " " + render_vars(*o.join_vars) : "(or " + o.src;
  for (const auto& branch : o.branches)
    out += " (and" + (branch.empty() ? "" : " " + render_clauses(branch)) + ")";
  return out + ")";
}

inline std::string render(const ast::FindElem& e) {
  switch (e.kind) {
    case ast::FindElem::Kind::Var:
      return e.var.name;
    case ast::FindElem::Kind::Agg:
      return "(" + e.name + (e.n ? " " + std::to_string(*e.n) : "") + " " + e.var.name + ")";
    case ast::FindElem::Kind::Pull:
      return "(pull " + e.var.name + " " + e.pattern.display() + ")";
  }
  return "?";
}

inline std::string render(const ast::FindSpec& f) {
  // Indexed by FindSpec::Kind, so the order must follow the enum: 0 is rel and 3 is scalar.
  static const char* kinds[] = {"rel", "coll", "tuple", "scalar"};
  std::string out = kinds[static_cast<int>(f.kind())];
  out += "[";
  for (size_t i = 0; i < f.elems().size(); ++i) out += (i ? " " : "") + render(f.elems()[i]);
  return out + "]";
}

// find=rel[?x] with=[?y] in=[Db("$")] where=[$ ?x :a _ _ _]
inline std::string render(const ast::Query& q) {
  std::string out = "find=" + render(q.find) + " with=" + render_vars(q.with) + " in=[";
  out += join(
      q.in, [](const ast::InSpec& s) { return s.debug(); }, ", ");
  out += "] where=" + render_clauses(q.where);
  return out;
}

// (r [?a] ?b) [?a :p ?b]
inline std::string render(const ast::RuleDef& r) {
  std::string out = "(" + r.name;
  // The bracketed list appears only when there are required variables, so "(r ?x)" and "(r [?x])"
  // render differently.
  if (!r.required.empty()) out += " " + render_vars(r.required);
  for (const auto& p : r.params) out += " " + p.name;
  out += ")";
  for (const ast::Clause& c : r.body) out += " " + render(c);
  return out;
}

}  // namespace tolvek_query::test
