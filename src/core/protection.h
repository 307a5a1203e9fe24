// Protection classes and protection timelines.
//
// A ProtectionClass says with which key (by id and epoch) and how the values
// of its attributes are sealed, and what a reader sees when the key is not at
// hand. A ProtectionTimeline is the history of which class protected one
// attribute since which basis t; its last entry is the current state.
// Plain data; UNPROTECTED is immutable and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity_id.h"

namespace tolvek_core {

enum class SealAlgorithm : uint8_t { Aes256GcmSiv };
// Entity scope is defined but neither seals nor opens.
enum class ProtectionScope : uint8_t { Attribute, Entity };
// What a reader sees when the key is missing: a redacted value, no datom, or
// a failed read.
enum class MissingKeyPolicy : uint8_t { Redact, Hide, Error };
// What a reader sees of a value stored unsealed under a protected attribute.
enum class LegacyPlaintextPolicy : uint8_t { Redact, PassThrough };

std::string_view debug_name(SealAlgorithm a);
std::string_view debug_name(ProtectionScope s);
std::string_view debug_name(MissingKeyPolicy p);
std::string_view debug_name(LegacyPlaintextPolicy p);

struct ProtectionClass {
  EntityId id;
  // The key's identity as the keyring knows it; stored unchanged (even empty)
  // and checked only when the class keys are resolved.
  std::string key_id;
  SealAlgorithm algorithm = SealAlgorithm::Aes256GcmSiv;
  ProtectionScope scope = ProtectionScope::Attribute;
  // Block size that seal plaintexts are zero-filled to; absent or 0: none.
  std::optional<uint32_t> padding;
  MissingKeyPolicy on_missing_key = MissingKeyPolicy::Redact;
  LegacyPlaintextPolicy legacy_plaintext = LegacyPlaintextPolicy::Redact;
  uint32_t current_epoch = 0;

  // ProtectionClass { id: EntityId(7), key_id: "k", algorithm: Aes256GcmSiv, ... }
  std::string debug() const;

  friend bool operator==(const ProtectionClass&, const ProtectionClass&) = default;
};

// One change of an attribute's protection: from basis `t` on, the attribute
// is protected by `class_`, or unprotected when it is absent.
struct ProtectionChange {
  uint64_t t = 0;
  std::optional<EntityId> class_;

  friend bool operator==(const ProtectionChange&, const ProtectionChange&) = default;
};

struct ProtectionTimeline {
  std::vector<ProtectionChange> entries;  // in the order the changes happened

  bool empty() const { return entries.empty(); }
  // The class of the current state (the last entry), if any.
  std::optional<EntityId> current_class() const {
    return entries.empty() ? std::nullopt : entries.back().class_;
  }

  // ProtectionTimeline([(5, Some(EntityId(7))), (9, None)])
  std::string debug() const;

  friend bool operator==(const ProtectionTimeline&, const ProtectionTimeline&) = default;
};

// The one empty timeline that stands for every attribute without an entry.
inline const ProtectionTimeline UNPROTECTED{};

}  // namespace tolvek_core
