// Control: the text command language through which a test program outside
// C++ (the Python tests, the README's example) drives a ScriptedServer run
// by the standalone test server. One command a line; each answers one line,
// "ok", "ok <value>" or "error <reason>".
//
//   script <path> <steps>     queue a script for the next call of <path>
//   standing <path> <steps>   the script for calls when the queue is empty
//   standing <path>           remove it
//   push <message>            push a message to the feed (see `follow`)
//   followers                 ok <number of calls following the feed>
//   calls [<path>]            ok <JSON array of {"method", "request" (hex),
//                             "authorization" (array of texts)}>
//   clear-calls               forget the recorded calls
//   endpoint                  ok <what clients connect to>
//
// With a toy transactor behind the server (its fallback handlers):
//   basis                     ok <basis t> <index basis t>
//   publish                   publish the current state to its storage
//   transact-hex <hex>        apply an EDN payload of transaction forms:
//                             ok <basis t> [<tempid>=<entity id>...]
//
// <path> is a full method path ("/tolvek.v1.Transactor/Subscribe") or the
// method's short name (GetStorageInfo, Subscribe, Sync, Transact,
// PeerTransact, Pull, Query, DbStats, Datoms). <steps> are separated by
// ";"; a step is a message (sent), or one of
//   pause <ms> | hang | finish <code> [<message text>]
//   follow [from-start] [heartbeat <ms> <message>]
// where <code> is a status code number or name (UNAVAILABLE); finish ends
// the script and its text runs to the end of the line. A script without
// steps ends the call with OK and no message. Messages:
//   hex <bytes in hex>                 any bytes at all
//   handshake <basis> <index-basis> <heartbeat-ms> [<schema hex>]
//   report <t> <instant-ms> <datoms hex>
//   index-basis <t> | heartbeat <basis> | empty-item
//   sync <basis>
//   transact <basis-before> <basis> <instant-ms> <tempid>=<entity>...
//   transact-raw <basis-before> <basis> <instant-ms> <tempids hex>
//   storage-fs <data dir> | storage-pg <connection string> |
//   storage-memory | storage-none | storage-absent
//   query-chunk <shape> <last 0|1> <rows hex> | datom-chunk <last 0|1> <datoms hex>
//   pull <result hex> | stats <basis> <datoms> <entities> <attributes>
//   oversize <bytes>                   a tx report carrying that many bytes
//   unparseable                        bytes no message parses from
//
// Thread safety: as the server's own operations; one Control serves one
// command stream.
#pragma once

#include <string>
#include <string_view>

#include "tests/support/scripted_server.h"
#include "tests/support/toy_transactor.h"

namespace tolvek_test {

class Control {
 public:
  explicit Control(ScriptedServer& server, ToyTransactor* toy = nullptr) : server_(server), toy_(toy) {}
  // Runs one command line and returns its answer line (without newline).
  // Empty lines and lines starting with "#" answer "ok".
  std::string execute(std::string_view line);

 private:
  ScriptedServer& server_;
  ToyTransactor* toy_;
};

// Lower-case hex of bytes, and back (none for bad hex).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace tolvek_test
