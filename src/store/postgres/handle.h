// Owning handles for libpq objects, and the one way libpq's message texts
// are turned into ours.
//
// PgConnHandle owns a PGconn (PQfinish on destruction), PgResultHandle a
// PGresult (PQclear), PgCancelHandle a PGcancel (PQfreeCancel). They are
// plain unique_ptrs, so they move and never copy. libpq objects are not
// thread-safe: one handle is used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

namespace tolvek_store {

struct PgConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct PgCancelDeleter {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

using PgConnHandle = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResultHandle = std::unique_ptr<PGresult, PgResultDeleter>;
using PgCancelHandle = std::unique_ptr<PGcancel, PgCancelDeleter>;

// libpq's message `text` without its trailing line break and blanks, with
// every occurrence of `secret` (when not empty) replaced by "********".
// libpq and the server do not echo passwords, but a message is built from
// parts we do not control (host names, user names, server texts), so the
// password is masked wherever it might appear before the text leaves us.
std::string pg_message(std::string_view text, std::string_view secret = {});

}  // namespace tolvek_store
