// EntityId: an unsigned 64-bit entity number.
//
// Bits 42..63 are the partition, bits 0..41 the counter. Partition 1 holds
// transaction entities: the transaction of basis t is (1 << 42) | (t & mask).
// Partition 0 holds the entities whose datoms define schema. A plain value,
// compared as its number.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvek_core {

class EntityId {
 public:
  static constexpr int PARTITION_SHIFT = 42;
  static constexpr uint64_t COUNTER_MASK = (uint64_t{1} << PARTITION_SHIFT) - 1;
  static constexpr uint64_t TX_PARTITION = 1;

  constexpr EntityId() = default;
  constexpr explicit EntityId(uint64_t raw) : raw_(raw) {}

  // The transaction entity of basis t (only t's low 42 bits are kept).
  static constexpr EntityId tx_entity(uint64_t t) {
    return EntityId((TX_PARTITION << PARTITION_SHIFT) | (t & COUNTER_MASK));
  }

  constexpr uint64_t raw() const { return raw_; }
  constexpr uint64_t partition() const { return raw_ >> PARTITION_SHIFT; }
  constexpr uint64_t counter() const { return raw_ & COUNTER_MASK; }
  constexpr bool is_tx() const { return partition() == TX_PARTITION; }
  // The basis t of a transaction entity (its counter).
  constexpr uint64_t tx_t() const { return counter(); }

  // The decimal number.
  std::string display() const { return std::to_string(raw_); }
  // EntityId(5)
  std::string debug() const;

  // Appends the 8-byte big-endian form.
  void encode_into(std::vector<uint8_t>& out) const;
  void encode_into(std::string& out) const;

  friend constexpr auto operator<=>(EntityId, EntityId) = default;

 private:
  uint64_t raw_ = 0;
};

// Appends the 8-byte big-endian form of an unsigned 64-bit integer.
void encode_u64_into(uint64_t v, std::vector<uint8_t>& out);
void encode_u64_into(uint64_t v, std::string& out);

}  // namespace tolvek_core

template <>
struct std::hash<tolvek_core::EntityId> {
  size_t operator()(tolvek_core::EntityId id) const noexcept { return std::hash<uint64_t>{}(id.raw()); }
};
