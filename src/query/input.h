// QInput: one argument of a query run, matched to the query's :in entries
// by position. A database input serves a source binding ($, $name); every
// other binding takes an EDN argument.
//
// Ownership: a QInput::Db borrows its database value, which must outlive
// every use of the input; a QInput::Edn shares its immutable EDN payload.
// Thread safety: an immutable value; copy and read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "query/edn_names.h"

namespace tolvek_db {
class Db;
}  // namespace tolvek_db

namespace tolvek_query {

// One input of a query run. The factories are named after the variants;
// the class spells the EDN type out in full because its own factory `Edn`
// hides the type name inside the class.
class QInput {
 public:
  enum class Kind : uint8_t { Edn, Db };

  // An argument for a scalar, tuple, collection, relation or rule-set binding.
  static QInput Edn(::tolvek_edn::Edn value) { return QInput(Kind::Edn, std::move(value), nullptr); }
  // A database for a source binding; borrowed, must outlive the run.
  static QInput Db(const tolvek_db::Db& db) { return QInput(Kind::Db, {}, &db); }

  Kind kind() const { return kind_; }
  bool is_db() const { return kind_ == Kind::Db; }
  // Kind::Edn only (Nil for a database input).
  const ::tolvek_edn::Edn& edn() const { return edn_; }
  // Kind::Db only (null for an EDN input).
  const tolvek_db::Db* db() const { return db_; }

  // Edn(Long(1)) for an argument; Db(Db { basis_t: 3, view: Current, .. })
  // for a database. The database is summarised, never dumped: the form is
  // quoted inside an error message and a database may hold millions of
  // datoms.
  std::string debug() const;

 private:
  QInput(Kind kind, ::tolvek_edn::Edn edn, const tolvek_db::Db* db)
      : kind_(kind), edn_(std::move(edn)), db_(db) {}

  Kind kind_;
  ::tolvek_edn::Edn edn_;
  const tolvek_db::Db* db_;
};

}  // namespace tolvek_query
