// Datom: one fact (entity, attribute, value, transaction entity, added), and
// its index keys.
//
// A datom is immutable once made. A database value holds each datom once,
// behind a shared reference count (DatomRef), and every index entry refers
// to it; copying a DatomRef is constant time.
//
// Index keys: EAVT = E A V W, AEVT = A E V W, AVET = A V E W, VAET = V A E W,
// where E and A are 8 bytes big-endian, V the sortable value encoding and W
// the transaction word tx * 2 + added (8 bytes big-endian). The current-state
// key is the same without W. Thread safety: immutable; share freely.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode_error.h"
#include "core/entity_id.h"
#include "core/result.h"
#include "core/value.h"

namespace tolvek_core {

// The four index orders, numbered as keys and scans number them.
enum class Index : uint8_t { Eavt = 0, Aevt = 1, Avet = 2, Vaet = 3 };

// True when the transaction word tx * 2 + 1 fits in 64 bits, i.e. tx < 2^63.
// Every real transaction entity (partition 1) fits. Decoders of datoms from
// outside (the wire codec, snapshot readers) must refuse a datom whose tx
// does not fit: Datom::key aborts on one rather than write a key that would
// decode to a different datom.
constexpr bool tx_fits_key(EntityId tx) { return tx.raw() < (uint64_t{1} << 63); }

struct Datom {
  EntityId e;
  EntityId a;
  Value v;
  EntityId tx;
  bool added = true;

  // The full key (with W) for `index`. Requires tx_fits_key(tx): a datom
  // that breaks it is a programming error and aborts the process.
  std::vector<uint8_t> key(Index index) const;
  void key_into(Index index, std::vector<uint8_t>& out) const;
  void key_into(Index index, std::string& out) const;

  // The current-state key (without W), appended to `out`. Never fails.
  void current_key_into(Index index, std::vector<uint8_t>& out) const;
  void current_key_into(Index index, std::string& out) const;

  // Inverse of key(): the key must be consumed exactly.
  static Result<Datom, DecodeError> from_key(Index index, std::span<const uint8_t> key);
  static Result<Datom, DecodeError> from_key(Index index, std::string_view key);

  // Datom { e: EntityId(1), a: EntityId(2), v: Long(3), tx: EntityId(4), added: true }
  std::string debug() const;

  friend bool operator==(const Datom&, const Datom&) = default;
};

using DatomRef = std::shared_ptr<const Datom>;

}  // namespace tolvek_core
