/*
 * Checks what callers see of a QueryError: its kind, its display text and its fuel flag. One test
 * builds an error through each factory and compares all three, and the other fixes the numbers
 * behind the kinds. The texts are compared in full, so a change of wording in any factory shows up
 * here.
 */
#include "query/error.h"

#include <gtest/gtest.h>

namespace tolvek_query {
namespace {

TEST(QueryErrorTest, DisplaysEveryKindWithItsFixedText) {
  // Two kinds appear twice for an edge of their formatting: an ident without a namespace prints as
  // :nope, with no slash, and a protection class of UINT64_MAX must print all 20 digits, neither
  // negative nor truncated.
  const struct {
    QueryError error;
    QueryError::Kind kind;
    const char* text;
  } cases[] = {
      {QueryError::Parse("bad :find"), QueryError::Kind::Parse, "query parse error: bad :find"},
      {QueryError::EdnParse(17, "unexpected ]"), QueryError::Kind::EdnParse,
       "EDN parse error at offset 17: unexpected ]"},
      {QueryError::UnknownIdent(tolvek_core::Keyword("person", "nope")), QueryError::Kind::UnknownIdent,
       "unknown ident :person/nope"},
      {QueryError::UnknownIdent(tolvek_core::Keyword(std::nullopt, "nope")), QueryError::Kind::UnknownIdent,
       "unknown ident :nope"},
      {QueryError::UnknownSource("$db2"), QueryError::Kind::UnknownSource, "unknown database source $db2"},
      {QueryError::Unbound("?x"), QueryError::Kind::Unbound, "unbound variable ?x"},
      {QueryError::Arity("wrong number of arguments to +"), QueryError::Kind::Arity,
       "arity error: wrong number of arguments to +"},
      {QueryError::Type("division by zero"), QueryError::Kind::Type, "type error: division by zero"},
      {QueryError::Unsupported("unknown function or predicate foo"), QueryError::Kind::Unsupported,
       "unsupported: unknown function or predicate foo"},
      {QueryError::FuelExhausted(), QueryError::Kind::FuelExhausted, "query fuel exhausted"},
      {QueryError::ProtectionClassLocked(tolvek_core::EntityId(17)), QueryError::Kind::ProtectionClassLocked,
       "protection class 17 is not readable without its key"},
      {QueryError::ProtectionClassLocked(tolvek_core::EntityId(UINT64_MAX)),
       QueryError::Kind::ProtectionClassLocked,
       "protection class 18446744073709551615 is not readable without its key"},
      {QueryError::Cancelled(), QueryError::Kind::Cancelled, "query cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
    // Checked on every row, so the flag must also be false for the ten other kinds. The text is
    // streamed because the loop does not otherwise say which row failed.
    EXPECT_EQ(c.error.is_fuel_exhausted(), c.kind == QueryError::Kind::FuelExhausted) << c.text;
  }
}

// Nine kinds, Parse to FuelExhausted, fill 0 to 8, so one inserted among them would push the later
// numbers up.
TEST(QueryErrorTest, KindsKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(QueryError::Kind::Parse), 0);
  EXPECT_EQ(static_cast<int>(QueryError::Kind::FuelExhausted), 8);
  EXPECT_EQ(static_cast<int>(QueryError::Kind::ProtectionClassLocked), 9);
  EXPECT_EQ(static_cast<int>(QueryError::Kind::Cancelled), 10);
}

}  // namespace
}  // namespace tolvek_query
