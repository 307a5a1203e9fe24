// ConversionMemo: what one conversion of Edn values to Python has already
// made of payloads that several values share.
//
// A decoded reply names each distinct text once and refers to it by number
// as often as it likes, and every value made of it shares one buffer
// (Edn::shared_text / shared_tag) or one keyword. Converting every such
// reference afresh would cost the text's length each time, so a few
// megabytes of references to one long text would become terabytes of
// Python strings. The memo keys the Python object made of a payload (a str,
// Keyword, Symbol, tag text, bytes or UUID, all immutable) by the payload's
// identity and hands the same object out again, and remembers which texts
// were already found valid UTF-8. A conversion so costs memory and time in
// proportion to its distinct payloads plus its references.
//
// Keywords that a database names afresh for every value (local results)
// have no shared identity; short ones are also found by their text, so a
// result that repeats an attribute builds one Keyword object for it.
//
// Every entry keeps a reference to the value that owns its payload, so an
// identity is never reused, nor a text freed, while the memo lives.
//
// Ownership: holds strong references to Python objects. Thread-safety: used
// and destroyed only attached to the interpreter, by one conversion.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/keyword.h"
#include "edn/edn.h"
#include "python/py_ref.h"

namespace tolvek_python {

class ConversionMemo {
 public:
  // What an entry holds for its payload.
  enum class Role : std::uint8_t { Str, Keyword, Symbol, Tag, Bytes, Uuid, ValidText };

  // Texts shorter than this are converted (or checked) afresh: that costs
  // about as much as looking them up, and little memory per reference.
  static constexpr std::size_t kMinSharedText = 16;
  // Keywords up to this long are also found by their text.
  static constexpr std::size_t kMaxKeywordByText = 256;

  ConversionMemo() = default;
  ConversionMemo(const ConversionMemo&) = delete;
  ConversionMemo& operator=(const ConversionMemo&) = delete;

  // A new reference to the object kept for payload `id` in `role`, made by
  // `make()` (a new reference, or null with an exception set) on first use.
  // `owner` is a value that holds the payload.
  template <class Make>
  PyObject* object(const void* id, Role role, const tolvek_edn::Edn& owner, Make&& make) {
    std::size_t& slot = find(id, role);
    if (slot != kEmpty) return new_ref(entries_[slot].object.get());
    PyRef made = PyRef::steal(make());
    if (!made) return nullptr;
    return new_ref(add(slot, id, role, owner, std::move(made)));
  }

  // A new reference to the Keyword object for the keyword `edn`, made by
  // `make()` on first use of its payload or, when short, of its text.
  template <class Make>
  PyObject* keyword(const tolvek_edn::Edn& edn, Make&& make) {
    const tolvek_core::Keyword& kw = edn.keyword_value();
    const std::size_t length = kw.name.size() + (kw.namespace_ ? kw.namespace_->size() : 0);
    if (length > kMaxKeywordByText) return object(&kw, Role::Keyword, edn, make);
    const KeywordText text{kw.namespace_ ? std::string_view(*kw.namespace_) : std::string_view(),
                           kw.namespace_.has_value(), kw.name};
    auto it = keywords_.find(text);
    if (it != keywords_.end()) return new_ref(it->second.object.get());
    PyRef made = PyRef::steal(make());
    if (!made) return nullptr;
    PyObject* out = made.get();
    keywords_.emplace(text, Entry{edn, std::move(made)});  // the views point into `edn`
    return new_ref(out);
  }

  // Whether `text` (the payload `id` of `owner`) is valid UTF-8, checked
  // once per payload.
  bool valid_utf8(const void* id, const tolvek_edn::Edn& owner, std::string_view text);

 private:
  static constexpr std::size_t kEmpty = SIZE_MAX;

  struct Slot {
    const void* id;
    Role role;
    std::size_t entry;  // kEmpty: a free slot
  };
  struct Entry {
    tolvek_edn::Edn owner;
    PyRef object;  // null for ValidText
  };
  struct KeywordText {
    std::string_view ns;
    bool has_ns;
    std::string_view name;
    bool operator==(const KeywordText&) const = default;
  };
  struct KeywordTextHash {
    std::size_t operator()(const KeywordText& k) const noexcept {
      const std::hash<std::string_view> h;
      return h(k.name) * 31 + (k.has_ns ? h(k.ns) + 1 : 0);
    }
  };

  static PyObject* new_ref(PyObject* o) {
    Py_INCREF(o);
    return o;
  }
  // The slot's entry index for (id, role): kEmpty when there is none yet,
  // the slot then being where add() puts it.
  std::size_t& find(const void* id, Role role);
  // Records the entry for the free slot `slot`; answers its object.
  PyObject* add(std::size_t& slot, const void* id, Role role, const tolvek_edn::Edn& owner, PyRef object);

  // Open addressing over identities: the table a result consults once per
  // text, so it avoids a node allocation per entry.
  std::vector<Slot> slots_;
  std::vector<Entry> entries_;
  std::unordered_map<KeywordText, Entry, KeywordTextHash> keywords_;
};

}  // namespace tolvek_python
