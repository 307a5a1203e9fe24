// Short builders of EDN values for the transaction-form tests:
// kw("order/id"), lng(7), str("a"), vec({...}), tagged("eid", lng(3)), ...
//
// Pure functions; each call builds a new value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "edn/edn.h"

namespace tolvek_forms_test {

using tolvek_edn::Edn;
using tolvek_edn::EdnPair;

inline Edn kw(const char* text) { return Edn::keyword(text); }
inline Edn lng(int64_t n) { return Edn::Long(n); }
inline Edn str(std::string s) { return Edn::Str(std::move(s)); }
inline Edn vec(std::initializer_list<Edn> items) { return Edn::Vector(std::vector<Edn>(items)); }
inline Edn lst(std::initializer_list<Edn> items) { return Edn::List(std::vector<Edn>(items)); }
inline Edn tagged(const char* tag, Edn inner) { return Edn::Tagged(tag, std::move(inner)); }
// Pairs must be given in ascending key order (Edn::Map does not sort).
inline Edn map(std::initializer_list<EdnPair> pairs) { return Edn::Map(std::vector<EdnPair>(pairs)); }

}  // namespace tolvek_forms_test
