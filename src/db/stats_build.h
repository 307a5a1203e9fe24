// Computing the planner statistics of a view, in one pass over its EAVT
// index, or deriving them from the previous value's statistics when a
// transaction's index changes were applied incrementally.
//
// A derivation needs to know when the last entry of an (attribute, value)
// pair or of an entity goes away. Entities, pairs of covered attributes
// (AVET) and reference values (VAET) are answered by prefix probes of the
// maps before and after the transaction; the remaining pairs are counted in
// a persistent multiset kept beside the statistics of a current view.
//
// Pure functions over immutable inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/datom.h"
#include "core/schema.h"
#include "db/indexes.h"
#include "db/planner_stats.h"

namespace tolvek_db {

struct ViewStats {
  PlannerStats stats;
  // attribute (8 bytes) ‖ value encoding -> number of EAVT entries holding
  // it, for pairs neither AVET nor VAET holds; only kept (has_counts) for
  // current views, the only ones that transactions extend.
  PMap<uint64_t> value_counts;
  bool has_counts = false;
};

// The statistics of the maps of a view (history keys when history).
ViewStats compute_stats(const Indexes& maps, const tolvek_core::Schema& schema, bool history,
                        bool keep_counts);

// The statistics after one transaction, from the statistics `prev` of the
// current-state maps `before` (which must keep counts) and the maps `after`
// the transaction's `datoms` were applied. `schema` is the schema after the
// transaction; schema_changed says whether protection may have changed.
ViewStats derive_stats(const ViewStats& prev, const Indexes& before, const Indexes& after,
                       std::span<const tolvek_core::DatomRef> datoms, const tolvek_core::Schema& schema,
                       bool schema_changed);

}  // namespace tolvek_db
