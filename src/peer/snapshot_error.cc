/*
 * Turns a SnapshotError into its message by visiting the variant: wrapped lower-layer errors
 * supply their own text unprefixed, the loader's findings are worded here.
 */
#include "peer/snapshot_error.h"

#include "core/debug_quote.h"

namespace tolvek_peer {
namespace {

using E = SnapshotError;
using tolvek_core::debug_quote;

// No generic overload exists, so an alternative added to the variant fails to compile until it
// gets its text here.
struct Render {
  std::string operator()(const E::Store& e) const { return e.error.display(); }
  std::string operator()(const E::Codec& e) const { return e.error.display(); }
  std::string operator()(const E::Decode& e) const { return e.error.display(); }
  std::string operator()(const E::MalformedRoot& e) const {
    return "malformed published root for database " + debug_quote(e.database);
  }
  // Format 5 against supported 4 reads "storage format 5 is newer than supported format 4".
  std::string operator()(const E::FormatTooNew& e) const {
    return "storage format " + std::to_string(e.format) + " is newer than supported format " +
           std::to_string(e.supported);
  }
  std::string operator()(const E::MissingMetadataRoot& e) const {
    return "published snapshot for database " + debug_quote(e.database) + " has no metadata root";
  }
};

}  // namespace

std::string SnapshotError::display() const { return std::visit(Render{}, v_); }

}  // namespace tolvek_peer
