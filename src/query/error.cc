/*
 * Builds the errors whose payload is more than a text, and renders each kind as its message. The
 * factories fill the private fields after construction, and display() reads back the fields that
 * belong to its kind, so the two must change together.
 */
#include "query/error.h"

namespace tolvek_query {

QueryError QueryError::EdnParse(uint64_t offset, std::string message) {
  QueryError e(Kind::EdnParse, std::move(message));
  e.number_ = offset;
  return e;
}

QueryError QueryError::UnknownIdent(tolvek_core::Keyword ident) {
  QueryError e(Kind::UnknownIdent, {});
  e.ident_ = std::move(ident);
  return e;
}

QueryError QueryError::ProtectionClassLocked(tolvek_core::EntityId class_id) {
  QueryError e(Kind::ProtectionClassLocked, {});
  // Shares number_ with the EdnParse offset; the kind tells which of the two it holds.
  e.number_ = class_id.raw();
  return e;
}

std::string QueryError::display() const {
  switch (kind_) {
    case Kind::Parse:
      return "query parse error: " + text_;
    case Kind::EdnParse:
      return "EDN parse error at offset " + std::to_string(number_) + ": " + text_;
    case Kind::UnknownIdent:
      // The dereference relies on UnknownIdent() being the one factory for this kind, and it sets
      // ident_.
      return "unknown ident " + ident_->display();
    case Kind::UnknownSource:
      return "unknown database source " + text_;
    case Kind::Unbound:
      return "unbound variable " + text_;
    case Kind::Arity:
      return "arity error: " + text_;
    case Kind::Type:
      return "type error: " + text_;
    case Kind::Unsupported:
      return "unsupported: " + text_;
    case Kind::FuelExhausted:
      return "query fuel exhausted";
    case Kind::ProtectionClassLocked:
      return "protection class " + std::to_string(number_) + " is not readable without its key";
    case Kind::Cancelled:
      return "query cancelled";
  }
  return {};
}

}  // namespace tolvek_query
