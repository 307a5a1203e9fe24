// Private to the built-ins: the implementations behind the dispatch table.
// Each takes the name it was called by (one implementation serves several
// names, and errors quote the name) and the arguments.
#pragma once

#include "query/builtins/builtins.h"

namespace tolvek_query::builtins::impl {

using Args = std::span<const Value>;
using Fn = QResult<CallResult> (*)(std::string_view name, Args args);

// compare.cc
QResult<CallResult> equal(std::string_view name, Args args);      // = ==
QResult<CallResult> not_equal(std::string_view name, Args args);  // != not=
QResult<CallResult> ordered(std::string_view name, Args args);    // < > <= >=
QResult<CallResult> extremum(std::string_view name, Args args);   // min max

// numeric.cc
QResult<CallResult> arithmetic(std::string_view name, Args args);        // + - *
QResult<CallResult> divide(std::string_view name, Args args);            // /
QResult<CallResult> integer_division(std::string_view name, Args args);  // quot rem mod
QResult<CallResult> step(std::string_view name, Args args);              // inc dec
QResult<CallResult> absolute(std::string_view name, Args args);          // abs
QResult<CallResult> long_predicate(std::string_view name, Args args);    // zero? odd? even? pos? neg?

// text.cc
QResult<CallResult> count(std::string_view name, Args args);
QResult<CallResult> subs(std::string_view name, Args args);
QResult<CallResult> change_case(std::string_view name, Args args);     // upper-case lower-case
QResult<CallResult> text_predicate(std::string_view name, Args args);  // includes? starts-with? ends-with?
QResult<CallResult> str(std::string_view name, Args args);

}  // namespace tolvek_query::builtins::impl
