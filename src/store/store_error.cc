/*
 * Renders a StoreError as text. display() visits the stored alternative, and Render picks the
 * overload that joins fixed words with that alternative's payload. Nested errors contribute their
 * own text, free-form names are quoted with debug_quote, and the path goes through lossy_text.
 */
#include "store/store_error.h"

#include "core/debug_quote.h"
#include "core/utf8.h"

namespace tolvek_store {
namespace {

using E = StoreError;
using tolvek_core::debug_quote;

// Paths are bytes on this platform; a message shows them as text with each
// ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  // Only a starting size: the replacement takes three bytes, so a path with ill-formed bytes can
  // grow past it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t cp;
    const std::size_t n = tolvek_core::utf8_next(bytes, i, &cp);
    // This value lies above the highest code point, 0x10FFFF, so no real character can be taken
    // for the error mark.
    if (cp == 0xFFFFFFFF) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, n));
    }
    // Ill-formed input advances by n too, so one replacement stands for the n bytes skipped. The
    // loop ends only because n is at least 1 in both cases.
    i += n;
  }
  return out;
}

// std::visit needs a match for every alternative, so one added to StoreError::Variant without an
// overload here does not compile.
struct Render {
  std::string operator()(const E::Io& e) const { return "store I/O failed: " + e.error.message(); }
  std::string operator()(const E::DigestMismatch& e) const {
    return "blob content did not match digest " + e.id.hex();
  }
  std::string operator()(const E::MissingBlob& e) const { return "reachable blob is missing: " + e.id.hex(); }
  std::string operator()(const E::MissingKeyEpoch& e) const {
    return "encrypted blob requires unavailable storage-key epoch " + std::to_string(e.epoch);
  }
  std::string operator()(const E::Crypt& e) const { return "encrypted blob failed: " + e.error.display(); }
  std::string operator()(const E::KeyUnavailable& e) const {
    return "storage key unavailable: " + e.error.display();
  }
  std::string operator()(const E::NoStorageKey& e) const {
    return "database " + debug_quote(e.db_name) + " is encrypted under key " + e.kek.display() +
           "; no storage key is configured";
  }
  std::string operator()(const E::InvalidKeyManifest& e) const { return "invalid key manifest: " + e.reason; }
  // Format 3 with supported 2 gives "key manifest format 3 is newer than supported format 2". The
  // numbers are printed as given and not compared here.
  std::string operator()(const E::KeyManifestTooNew& e) const {
    return "key manifest format " + std::to_string(e.format) + " is newer than supported format " +
           std::to_string(e.supported);
  }
  std::string operator()(const E::UnsupportedAlgorithm& e) const {
    return "unsupported storage encryption algorithm " + debug_quote(e.algorithm);
  }
  std::string operator()(const E::InvalidRootName& e) const {
    return "invalid root name " + debug_quote(e.name);
  }
  std::string operator()(const E::BlockingTask& e) const {
    return "store blocking task failed: " + e.message;
  }
  std::string operator()(const E::LocalStorageUnreachable& e) const {
    // native() gives the path's raw bytes, which need not be UTF-8, hence the conversion.
    return "the transactor's local storage at " + lossy_text(e.path.native()) +
           " is not reachable from this process";
  }
  std::string operator()(const E::Postgres& e) const { return "PostgreSQL store failed: " + e.message; }
  std::string operator()(const E::Pool& e) const { return "PostgreSQL connection pool failed: " + e.message; }
  std::string operator()(const E::PoolConfig& e) const {
    return "PostgreSQL connection pool configuration failed: " + e.message;
  }
  std::string operator()(const E::TlsRoots& e) const {
    return "cannot load native certificate roots for PostgreSQL TLS: " + e.reason;
  }
};

}  // namespace

std::string StoreError::display() const { return std::visit(Render{}, v_); }

}  // namespace tolvek_store
