/*
 * Formats entity ids for debugging and appends 64-bit numbers as bytes, through one template for
 * both buffer types.
 */
#include "core/entity_id.h"

namespace tolvek_core {

namespace {
template <class Out>
void append_be64(uint64_t v, Out& out) {
  using T = typename Out::value_type;
  T bytes[8];
  // The highest byte goes first, so byte order agrees with numeric order: 258 gives six zero
  // bytes, then 01 02.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<T>(v >> (56 - 8 * i));
  out.insert(out.end(), bytes, bytes + 8);
}
}  // namespace

std::string EntityId::debug() const { return "EntityId(" + std::to_string(raw_) + ")"; }

void EntityId::encode_into(std::vector<uint8_t>& out) const { append_be64(raw_, out); }
void EntityId::encode_into(std::string& out) const { append_be64(raw_, out); }
void encode_u64_into(uint64_t v, std::vector<uint8_t>& out) { append_be64(v, out); }
void encode_u64_into(uint64_t v, std::string& out) { append_be64(v, out); }

}  // namespace tolvek_core
