// The plain values the client peers hand out: ClientView (which point in
// time a client database shows), DatomRow (one datom of a scan), DbStats
// and QueryResult. TransactReport, which holds a client database, lives in
// peer.h.
//
// Immutable values; copy and share them freely between threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/entity_id.h"
#include "edn/edn.h"

namespace tolvek_client {

// A view of a database: a tag and one 64-bit argument. Views replace one
// another; they never stack.
class ClientView {
 public:
  enum class Kind : std::uint8_t { Current = 0, AsOf, Since, History, AsOfInstant, SinceInstant };

  static ClientView current() { return ClientView(Kind::Current, 0); }
  static ClientView as_of(uint64_t t) { return ClientView(Kind::AsOf, t); }
  static ClientView since(uint64_t t) { return ClientView(Kind::Since, t); }
  static ClientView history() { return ClientView(Kind::History, 0); }
  // Milliseconds since the Unix epoch, UTC.
  static ClientView as_of_instant(int64_t ms) {
    return ClientView(Kind::AsOfInstant, static_cast<uint64_t>(ms));
  }
  static ClientView since_instant(int64_t ms) {
    return ClientView(Kind::SinceInstant, static_cast<uint64_t>(ms));
  }

  Kind kind() const { return kind_; }
  // The basis t of AsOf and Since.
  uint64_t t() const { return arg_; }
  // The instant of AsOfInstant and SinceInstant.
  int64_t instant() const { return static_cast<int64_t>(arg_); }

  // Current, AsOf(3), Since(3), History, AsOfInstant(-1), SinceInstant(5).
  std::string debug() const;

  friend bool operator==(const ClientView&, const ClientView&) = default;

 private:
  ClientView(Kind kind, uint64_t arg) : kind_(kind), arg_(arg) {}
  Kind kind_;
  uint64_t arg_;
};

// One datom of a datoms scan.
struct DatomRow {
  tolvek_core::EntityId e;
  tolvek_core::EntityId a;
  tolvek_edn::Edn v;  // rendered for the reader
  uint64_t tx = 0;    // the transaction entity: (1 << 42) | t
  bool added = true;

  friend bool operator==(const DatomRow&, const DatomRow&) = default;
};

struct DbStats {
  uint64_t basis_t = 0;
  uint64_t datom_count = 0;
  uint64_t entity_count = 0;
  uint64_t attribute_count = 0;

  friend bool operator==(const DbStats&, const DbStats&) = default;
};

// A query's result with its find shape: 0 relation, 1 collection, 2 tuple,
// 3 scalar (query_shape.h converts it from and to a find kind).
struct QueryResult {
  tolvek_edn::Edn edn;
  uint8_t shape = 0;
};

}  // namespace tolvek_client
