/*
 * An open-addressing table with linear probing maps a payload's address and role to an index in a
 * growing entry list. Callers look a slot up with find, test it for kEmpty, and let add append the
 * entry and write its index through the returned reference. That reference is good only until the
 * next find, which may replace the table.
 */
#include "python/conversion_memo.h"

#include <bit>

#include "core/utf8.h"

namespace tolvek_python {
namespace {

std::size_t slot_hash(const void* id, ConversionMemo::Role role) {
  // The role goes into the low bits, so one payload under two roles gets two keys; the shift keeps
  // the product's well-mixed upper bits.
  const auto bits = reinterpret_cast<std::uintptr_t>(id) ^ static_cast<std::uintptr_t>(role);
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32);
}

}  // namespace

std::size_t& ConversionMemo::find(const void* id, Role role) {
  // With 64 slots and 32 entries, 64 < 66 doubles the table to 128. Sizes stay powers of two, as
  // the masks need, and a free slot always remains to end the probe.
  if (slots_.size() < 2 * (entries_.size() + 1)) {
    // Grow to keep at most half the slots used, and place the entries anew.
    std::vector<Slot> grown(std::max<std::size_t>(64, 2 * slots_.size()), Slot{nullptr, Role::Str, kEmpty});
    const std::size_t mask = grown.size() - 1;
    for (const Slot& s : slots_) {
      if (s.entry == kEmpty) continue;
      std::size_t i = slot_hash(s.id, s.role) & mask;
      while (grown[i].entry != kEmpty) i = (i + 1) & mask;
      grown[i] = s;
    }
    slots_ = std::move(grown);
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = slot_hash(id, role) & mask;
  for (;;) {
    Slot& s = slots_[i];
    if (s.entry == kEmpty) {
      // The key is written before an entry exists. If the caller then fails to make one, the slot
      // still counts as free and a later lookup may overwrite it.
      s.id = id;
      s.role = role;
      return s.entry;
    }
    if (s.id == id && s.role == role) return s.entry;
    i = (i + 1) & mask;
  }
}

PyObject* ConversionMemo::add(std::size_t& slot, const void*, Role, const tolvek_edn::Edn& owner,
                              PyRef object) {
  PyObject* out = object.get();
  entries_.push_back(Entry{owner, std::move(object)});
  slot = entries_.size() - 1;
  return out;
}

bool ConversionMemo::valid_utf8(const void* id, const tolvek_edn::Edn& owner, std::string_view text) {
  if (text.size() < kMinSharedText) return tolvek_core::utf8_valid(text);
  std::size_t& slot = find(id, Role::ValidText);
  if (slot != kEmpty) return true;
  // A failed check is not recorded, so invalid text is checked again each time.
  if (!tolvek_core::utf8_valid(text)) return false;
  add(slot, id, Role::ValidText, owner, PyRef());
  return true;
}

}  // namespace tolvek_python
