/*
 * Pins what callers and logs can observe of StoreError and IoError: the exact text of each
 * alternative, its position in the variant, access to the carried value, equality, and the mapping
 * from errno to a kind. The wording is compared as whole strings, so a change to a message has to
 * be made here as well.
 */
#include "store/store_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tolvek_store {
namespace {

using tolvek_crypt::CryptError;
using tolvek_crypt::KeyError;

const BlobId kId = digest(as_bytes("abc"));
// The digest of "abc" written out rather than taken from kId.hex(), so a change in the digest or
// in its lower-case form shows up as a failure.
const std::string kHex = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

TEST(StoreError, DisplaysEveryAlternative) {
  const auto kek = tolvek_crypt::KeyId::make("kek-1").value();
  struct Case {
    StoreError error;
    std::string want;
  };
  const Case cases[] = {
      {StoreError::Io{IoError::other("truncated segment")}, "store I/O failed: truncated segment"},
      {StoreError::Io{IoError::from_errno(ENOENT)},
       "store I/O failed: No such file or directory (os error 2)"},
      {StoreError::DigestMismatch{kId}, "blob content did not match digest " + kHex},
      {StoreError::MissingBlob{kId}, "reachable blob is missing: " + kHex},
      {StoreError::MissingKeyEpoch{4294967295u},
       "encrypted blob requires unavailable storage-key epoch 4294967295"},
      {StoreError::Crypt{CryptError(CryptError::Kind::Authentication)},
       "encrypted blob failed: authentication failed"},
      {StoreError::KeyUnavailable{KeyError::empty_key_id()},
       "storage key unavailable: key identity must not be empty"},
      {StoreError::KeyUnavailable{KeyError::crypt(CryptError(CryptError::Kind::Authentication))},
       "storage key unavailable: authentication failed"},
      {StoreError::NoStorageKey{"sales \"eu\"", kek},
       "database \"sales \\\"eu\\\"\" is encrypted under key kek-1; no storage key is configured"},
      {StoreError::InvalidKeyManifest{"missing magic"}, "invalid key manifest: missing magic"},
      {StoreError::KeyManifestTooNew{7, 1}, "key manifest format 7 is newer than supported format 1"},
      {StoreError::UnsupportedAlgorithm{"rot13"}, "unsupported storage encryption algorithm \"rot13\""},
      {StoreError::InvalidRootName{"db:a/b"}, "invalid root name \"db:a/b\""},
      {StoreError::InvalidRootName{""}, "invalid root name \"\""},
      {StoreError::InvalidRootName{"a\\b\t\r\n"}, "invalid root name \"a\\\\b\\t\\r\\n\""},
      {StoreError::InvalidRootName{std::string("a\0b\x1b", 4)}, "invalid root name \"a\\u{0}b\\u{1b}\""},
      {StoreError::BlockingTask{"operation cancelled"}, "store blocking task failed: operation cancelled"},
      {StoreError::LocalStorageUnreachable{"/srv/tolvek/store"},
       "the transactor's local storage at /srv/tolvek/store is not reachable from this process"},
      {StoreError::LocalStorageUnreachable{"/srv/\xff\xfe/st\xC3\xA9"},
       "the transactor's local storage at /srv/\xEF\xBF\xBD\xEF\xBF\xBD/st\xC3\xA9 is not reachable from "
       "this "
       "process"},
      {StoreError::Postgres{"db error: relation does not exist"},
       "PostgreSQL store failed: db error: relation does not exist"},
      {StoreError::Pool{"timed out"}, "PostgreSQL connection pool failed: timed out"},
      {StoreError::PoolConfig{"no host"}, "PostgreSQL connection pool configuration failed: no host"},
      {StoreError::TlsRoots{"no roots"}, "cannot load native certificate roots for PostgreSQL TLS: no roots"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.want);
    EXPECT_EQ(c.error.to_string(), c.want);
  }
}

TEST(StoreError, AlternativesInDeclarationOrder) {
  // The order is part of the vocabulary that outer layers match on.
  EXPECT_EQ(StoreError(StoreError::Io{IoError::other("x")}).variant().index(), 0u);
  // Sampled positions: inserting an alternative ahead of one of these shifts its index and fails
  // the test, while appending one after TlsRoots leaves them all in place.
  EXPECT_EQ(StoreError(StoreError::DigestMismatch{kId}).variant().index(), 1u);
  EXPECT_EQ(StoreError(StoreError::MissingBlob{kId}).variant().index(), 2u);
  EXPECT_EQ(StoreError(StoreError::InvalidRootName{"."}).variant().index(), 10u);
  EXPECT_EQ(StoreError(StoreError::TlsRoots{"x"}).variant().index(), 16u);
}

TEST(StoreError, KeepsTheCarriedValue) {
  const StoreError e = StoreError::DigestMismatch{kId};
  ASSERT_TRUE(e.is<StoreError::DigestMismatch>());
  EXPECT_FALSE(e.is<StoreError::MissingBlob>());
  // get_if gives a pointer to the carried value when the alternative matches and null otherwise,
  // so callers can test and read in one step.
  EXPECT_EQ(e.get_if<StoreError::DigestMismatch>()->id, kId);
  EXPECT_EQ(e.get_if<StoreError::Io>(), nullptr);
  EXPECT_EQ(e, StoreError(StoreError::DigestMismatch{kId}));
  // Both errors carry the same id, so this holds only if equality compares the alternative as well
  // as its contents.
  EXPECT_NE(e, StoreError(StoreError::MissingBlob{kId}));
}

TEST(IoError, OsErrorsKeepKindAndCode) {
  struct Case {
    int code;
    IoErrorKind kind;
    std::string message;
  };
  // The numbers and texts are those of Linux. EIO has no kind of its own here and falls back to
  // Other, yet it keeps its code 5, so the cause is not lost.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {EACCES, IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
      {EISDIR, IoErrorKind::IsADirectory, "Is a directory (os error 21)"},
      {ENOTDIR, IoErrorKind::NotADirectory, "Not a directory (os error 20)"},
      {EEXIST, IoErrorKind::AlreadyExists, "File exists (os error 17)"},
      {EIO, IoErrorKind::Other, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    const IoError e = IoError::from_errno(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code(), c.code);
    EXPECT_EQ(e.message(), c.message);
  }
  const IoError other = IoError::other("truncated segment");
  EXPECT_EQ(other.kind(), IoErrorKind::Other);
  // An error made from text alone has no code, which is what separates it from an errno such as
  // EIO that also has kind Other.
  EXPECT_EQ(other.os_code(), std::nullopt);
}

}  // namespace
}  // namespace tolvek_store
