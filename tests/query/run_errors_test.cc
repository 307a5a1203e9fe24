// The failures of a query run, one table row per condition, with the full
// message texts: input count, input kinds that do not fit their binding,
// malformed tuples, collections and relations, unconvertible elements,
// lookup refs, unbound projected variables and pulls of non-entities.
#include <gtest/gtest.h>

#include <string>

#include "run_harness.h"

namespace tolvek_query::test {
namespace {

// Each test builds a fresh QueryRunner and hands check_cases a table; a row's query and inputs go
// through a whole run, and the printed answer is compared with the last column. Text that starts
// with "error: " is compared character by character, so rewording a message means editing its rows
// here, while other expected text is read as EDN and printed again first. The query text itself
// must parse, because run_query adds a test failure of its own when it does not. The errors
// expected here therefore come from the run: from binding inputs, evaluating clauses, projecting
// or rendering.
TEST(RunErrors, InputCount) {
  QueryRunner r;
  // Sources count as inputs, so ":in $ ?n" takes 2 and ":in $" takes 1. Leaving out :in still asks
  // for one input, while an empty :in asks for none. The last query reads no source, so its
  // surplus input is the only thing wrong with it.
  check_cases(r, {
                     {"one input short",
                      "[:find ?e :in $ ?n :where [?e :person/name ?n]]",
                      {"$db"},
                      "error: arity error: query takes 2 inputs, got 1"},
                     {"one input too many",
                      "[:find ?e :in $ :where [?e :person/name \"Bob\"]]",
                      {"$db", "1"},
                      "error: arity error: query takes 1 inputs, got 2"},
                     {"no :in means one database",
                      "[:find ?e :where [?e :person/name \"Bob\"]]",
                      {},
                      "error: arity error: query takes 1 inputs, got 0"},
                     {"an empty :in takes nothing",
                      "{:find [?x] :in [] :where [[(ground 1) ?x]]}",
                      {"1"},
                      "error: arity error: query takes 0 inputs, got 1"},
                 });
}

// These inputs are of the wrong kind altogether: an EDN argument where a source is named, or a
// database where a value, tuple or rule set is bound. The message prints the binding first and the
// rejected input second.
TEST(RunErrors, InputDoesNotFitItsBinding) {
  QueryRunner r;
  // Three rows end in this text. It fixes the family database at basis 1 with the current view, so
  // a fixture built at another basis would change all three messages.
  const std::string db_debug = "Db(Db { basis_t: 1, view: Current, .. })";
  const std::string scalar =
      "error: type error: input does not fit :in specification Scalar(\"?n\"): " + db_debug;
  const std::string tuple =
      "error: type error: input does not fit :in specification Tuple([\"?a\", \"?b\"]): " + db_debug;
  // RunCase keeps only a char pointer for the expected text. The local strings outlive the call,
  // and the string concatenated in the last row lives until the full check_cases expression ends,
  // which is long enough. In the first row both inputs are of the wrong kind, and the one reported
  // is the first.
  check_cases(r,
              {
                  {"argument for a source",
                   "[:find ?x :in $ ?x]",
                   {"1", "$db"},
                   "error: type error: input does not fit :in specification Db(\"$\"): Edn(Long(1))"},
                  {"argument for a named source",
                   "[:find ?x :in $ $hist ?x]",
                   {"$db", "\"h\"", "1"},
                   "error: type error: input does not fit :in specification Db(\"$hist\"): Edn(Str(\"h\"))"},
                  {"database for a scalar", "[:find ?n :in $ ?n]", {"$db", "$db"}, scalar.c_str()},
                  {"database for a tuple", "[:find ?a :in $ [?a ?b]]", {"$db", "$db"}, tuple.c_str()},
                  {"database for a rule set",
                   "[:find ?a :in $ % ?a]",
                   {"$db", "$db", "1"},
                   ("error: type error: input does not fit :in specification Rules: " + db_debug).c_str()},
              });
}

// Here the input is an EDN argument, as the binding wants, but its shape, its length or one of its
// elements is wrong. The queries have no :where clause, so nothing but the input can fail.
TEST(RunErrors, MalformedInputs) {
  QueryRunner r;
  // A set is refused for a collection, although run_test.cc shows that lists are accepted beside
  // vectors. Length must match exactly: for [?a ?b] both [1] and [1 2 3] fail, and in [[1 2] [3]]
  // the good first tuple does not save the relation. A conversion error names the offending
  // element, not the whole input: [1 [2]] reports [2]. Only a two-element vector that starts with
  // a keyword is taken as a lookup ref; near misses are reported as plain values that cannot be
  // converted.
  check_cases(r, {
                     {"rule set not a sequence",
                      "[:find ?x :in $ % ?x]",
                      {"$db", "{:a 1}", "1"},
                      "error: query parse error: rule set must be a vector"},
                     {"tuple not a sequence",
                      "[:find ?a :in $ [?a ?b]]",
                      {"$db", "\"ab\""},
                      "error: type error: tuple input requires a vector, got \"ab\""},
                     {"tuple too short",
                      "[:find ?a :in $ [?a ?b]]",
                      {"$db", "[1]"},
                      "error: arity error: tuple input arity mismatch"},
                     {"tuple too long",
                      "[:find ?a :in $ [?a ?b]]",
                      {"$db", "[1 2 3]"},
                      "error: arity error: tuple input arity mismatch"},
                     {"collection not a sequence",
                      "[:find ?a :in $ [?a ...]]",
                      {"$db", "#{1 2}"},
                      "error: type error: collection input requires a vector, got #{1 2}"},
                     {"relation not a sequence",
                      "[:find ?a :in $ [[?a ?b]]]",
                      {"$db", "5"},
                      "error: type error: relation input requires a vector, got 5"},
                     {"relation element not a sequence",
                      "[:find ?a :in $ [[?a ?b]]]",
                      {"$db", "[[1 2] 3]"},
                      "error: type error: relation input requires tuples"},
                     {"relation element of the wrong length after a good one",
                      "[:find ?a :in $ [[?a ?b]]]",
                      {"$db", "[[1 2] [3]]"},
                      "error: arity error: relation input arity mismatch"},
                     {"scalar nil",
                      "[:find ?a :in $ ?a]",
                      {"$db", "nil"},
                      "error: type error: cannot convert input nil"},
                     {"scalar symbol",
                      "[:find ?a :in $ ?a]",
                      {"$db", "foo"},
                      "error: type error: cannot convert input foo"},
                     {"scalar map",
                      "[:find ?a :in $ ?a]",
                      {"$db", "{:a 1}"},
                      "error: type error: cannot convert input {:a 1}"},
                     {"collection element",
                      "[:find ?a :in $ [?a ...]]",
                      {"$db", "[1 nil]"},
                      "error: type error: cannot convert input nil"},
                     {"tuple element",
                      "[:find ?a :in $ [?a ?b]]",
                      {"$db", "[1 [2]]"},
                      "error: type error: cannot convert input [2]"},
                     {"negative #eid",
                      "[:find ?a :in $ ?a]",
                      {"$db", "#eid -1"},
                      "error: type error: cannot convert input #eid -1"},
                     {"a list is no lookup ref",
                      "[:find ?a :in $ ?a]",
                      {"$db", "(:person/name \"Bob\")"},
                      "error: type error: cannot convert input (:person/name \"Bob\")"},
                     {"a three-element vector is no lookup ref",
                      "[:find ?a :in $ ?a]",
                      {"$db", "[:person/name \"Bob\" 1]"},
                      "error: type error: cannot convert input [:person/name \"Bob\" 1]"},
                     {"a lookup ref needs a keyword first",
                      "[:find ?a :in $ ?a]",
                      {"$db", "[\"Bob\" :person/name]"},
                      "error: type error: cannot convert input [\"Bob\" :person/name]"},
                 });
}

// A well-formed lookup ref can still fail in three ways, each with its own message: the attribute
// is unknown, the value cannot be converted, or no entity holds it.
TEST(RunErrors, LookupRefs) {
  QueryRunner r;
  // The -1 row depends on how longs are read under a ref attribute: run_test.cc resolves
  // [:person/parent 1000], but a negative number cannot be an entity id. It stays a plain long
  // that no entity holds, hence "did not resolve" and not "bad lookup ref value". In the relation
  // row the lookup ref is the second cell, after a 1 that converts without trouble.
  check_cases(r, {
                     {"unknown attribute",
                      "[:find ?a :in $ ?a]",
                      {"$db", "[:person/nope 1]"},
                      "error: unknown ident :person/nope"},
                     {"value not convertible",
                      "[:find ?a :in $ ?a]",
                      {"$db", "[:person/name nil]"},
                      "error: type error: bad lookup ref value nil"},
                     {"value a collection",
                      "[:find ?a :in $ ?a]",
                      {"$db", "[:person/name [1]]"},
                      "error: type error: bad lookup ref value [1]"},
                     {"no entity",
                      "[:find ?a :in $ ?a]",
                      {"$db", "[:person/name \"Zed\"]"},
                      "error: type error: lookup ref [:person/name \"Zed\"] did not resolve"},
                     {"a negative long is not coerced to a ref",
                      "[:find ?a :in $ ?a]",
                      {"$db", "[:person/parent -1]"},
                      "error: type error: lookup ref [:person/parent -1] did not resolve"},
                     {"in a relation",
                      "[:find ?a :in $ [[?a ?b]]]",
                      {"$db", "[[1 [:person/name \"Zed\"]]]"},
                      "error: type error: lookup ref [:person/name \"Zed\"] did not resolve"},
                 });
}

// A variable named by :find or :with must be bound in each row; a row without it fails the run and
// is not dropped.
TEST(RunErrors, Projection) {
  QueryRunner r;
  // The or-join branches bind one variable each: each row lacks the other.
  const char* where = " :in $ :where (or-join [?x ?y] [(ground 1) ?y] [(ground 2) ?x])]";
  // The or-join yields one row with only ?y = 1 and one with only ?x = 2. In the second query each
  // of the two variables is therefore missing somewhere, and the expected text also pins that ?y
  // is the one reported.
  check_cases(r, {
                     {"find variable missing from a row",
                      (std::string("[:find ?x") + where).c_str(),
                      {"$db"},
                      "error: unbound variable ?x"},
                     {":with variable missing from a row",
                      (std::string("[:find ?x :with ?y") + where).c_str(),
                      {"$db"},
                      "error: unbound variable ?y"},
                 });
}

// These runs get as far as producing a row and fail while turning it into output. The first has no
// source at all, and the other two pull from values that cannot stand for an entity.
TEST(RunErrors, Rendering) {
  QueryRunner r;
  check_cases(r, {
                     {"no default database", "[:find ?x :in ?x]", {"1"}, "error: unknown database source $"},
                     {"pull of a keyword",
                      "[:find (pull ?x [*]) :in $ ?x]",
                      {"$db", ":person/name"},
                      "error: type error: pull requires an entity-valued variable"},
                     {"pull of a double",
                      "[:find (pull ?x [*]) :in $ ?x]",
                      {"$db", "1.5"},
                      "error: type error: pull requires an entity-valued variable"},
                 });
}

TEST(RunErrors, EvaluationErrorsPassThrough) {
  QueryRunner r;
  // The first query names a source that :in does not bind, and the error comes out unchanged. The
  // second is the counterpart that succeeds: an empty rule set bound to % does no harm when no
  // clause calls a rule, and the answer is Bob's id.
  check_cases(r, {
                     {"unknown source",
                      "[:find ?e :in $ :where [$other ?e :person/name _]]",
                      {"$db"},
                      "error: unknown database source $other"},
                     {"a rule set the clauses do not call is fine",
                      "[:find ?e . :in $ % :where [?e :person/name \"Bob\"]]",
                      {"$db", "[]"},
                      "1001"},
                 });
}

// Rows bound by inputs multiply; a product that would exhaust memory is
// refused before any row is built.
TEST(RunErrors, InputProductIsBounded) {
  QueryRunner r;
  std::string big = "[";
  // Builds the text "[0 1 ... 4999 ]"; the space before the bracket means nothing to the EDN
  // reader.
  for (int i = 0; i < 5000; ++i) big += std::to_string(i) + " ";
  big += "]";
  // Two collections of 5000 would make 5000 * 5000 = 25,000,000 rows, above the limit of
  // 16,777,216.
  EXPECT_EQ(r.text("[:find (count ?a) . :in $ [?a ...] [?b ...]]", {"$db", big, big}),
            "error: unsupported: inputs bind more than 16777216 rows");
  // One large input alone is never refused.
  EXPECT_EQ(r.text("[:find (count ?a) . :in $ [?a ...]]", {"$db", big}), "5000");
  // A scalar multiplies the row count by one, so 1 * 5000 stays far below the limit. A second
  // input alone is no reason to refuse.
  EXPECT_EQ(r.text("[:find (count ?a) . :in $ ?b [?a ...]]", {"$db", "1", big}), "5000");
}

}  // namespace
}  // namespace tolvek_query::test
