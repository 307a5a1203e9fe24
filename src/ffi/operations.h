// The peer and database operations as the Python layer calls them: their
// arguments and answers are composite values and plain records, their
// errors FfiErrors (a client error through FfiError::from_client), so the
// caller needs nothing of the client layer's types beyond the handles.
//
// Each operation blocks the calling thread exactly as long as the client
// operation it calls (see client/peer.h, client/backend.h;
// reads_without_waiting in ffi/handles.h says when a read never waits) and
// takes a token whose cancellation ends a call in flight. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/composite.h"
#include "ffi/error.h"
#include "ffi/handles.h"
#include "runtime/cancel.h"

namespace tolvek_ffi {

struct TxReport {
  tolvek_client::Db db_after;
  uint64_t basis_before = 0;
  uint64_t basis_t = 0;
  int64_t tx_instant = 0;                                 // milliseconds since the Unix epoch, UTC
  std::vector<std::pair<std::string, uint64_t>> tempids;  // ascending by text
};

struct Datom {
  uint64_t e = 0;
  uint64_t a = 0;
  CompositeValue v;
  uint64_t tx = 0;
  bool added = true;
};

struct Stats {
  uint64_t basis_t = 0;
  uint64_t datom_count = 0;
  uint64_t entity_count = 0;
  uint64_t attribute_count = 0;
};

// The peer's current value; neither peer waits for it (a local peer hands
// out a snapshot, a remote peer a view over its backend).
FfiResult<tolvek_client::Db> current_db(const SharedPeer& peer, const tolvek_runtime::CancelToken& cancel);
// The peer's value once synced with the transactor ("peer is closed" when
// the handle is). The call's peer reference is dropped before it answers.
FfiResult<tolvek_client::Db> synced_db(const PeerHandle& peer, const tolvek_runtime::CancelToken& cancel);
// `forms` must be a vector of forms ("transaction data must be a vector of
// forms", kind Decode), checked before the peer is asked for.
FfiResult<TxReport> transact(const PeerHandle& peer, const CompositeValue& forms,
                             const tolvek_runtime::CancelToken& cancel);

FfiResult<CompositeValue> query(const tolvek_client::Db& db, const CompositeValue& query,
                                std::vector<CompositeValue> inputs, std::optional<uint64_t> fuel,
                                const tolvek_runtime::CancelToken& cancel);
FfiResult<CompositeValue> pull(const tolvek_client::Db& db, const CompositeValue& pattern,
                               const CompositeValue& entity, const tolvek_runtime::CancelToken& cancel);
FfiResult<std::vector<Datom>> datoms(const tolvek_client::Db& db, uint8_t index,
                                     std::vector<CompositeValue> components, uint64_t limit,
                                     const tolvek_runtime::CancelToken& cancel);
FfiResult<Stats> stats(const tolvek_client::Db& db, const tolvek_runtime::CancelToken& cancel);

}  // namespace tolvek_ffi
