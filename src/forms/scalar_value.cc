// Plain EDN values to typed values: scalars, keywords and the tags.
#include <string_view>

#include "core/hex_text.h"
#include "edn/boundary.h"
#include "forms/txforms.h"

namespace tolvek_forms::txforms {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Value;

using tolvek_core::hex_digit;

// A UUID's text is hexadecimal digits only here: no sign, prefix or dashes.
std::optional<Value> tagged_value(std::string_view tag, const Edn& inner) {
  if (tag == "eid") {
    // The sign is tested before the cast because a negative long would wrap to a huge id: -1 would
    // become 2^64 - 1.
    if (!inner.is(Edn::Kind::Long) || inner.long_value() < 0) return std::nullopt;
    return Value::Ref(EntityId(static_cast<uint64_t>(inner.long_value())));
  }
  if (tag == "inst" || tag == "uuid") {
    return tolvek_edn::boundary::inst_or_uuid(tag, inner, tolvek_core::UuidSign::Refused);
  }
  if (tag == "bytes") {
    if (!inner.is(Edn::Kind::Str)) return std::nullopt;
    auto bytes = decode_hex(inner.text());
    if (!bytes) return std::nullopt;
    return Value::Bytes(*bytes);
  }
  // The payload's checks all happen in sealed_value. Any tag not matched by now yields none, which
  // tx_value reports as BadValue.
  if (tag == kSealedTag) return sealed_value(inner);
  return std::nullopt;
}

}  // namespace

std::optional<Value> scalar_value(const Edn& x, tolvek_core::KeywordInterner& interner) {
  switch (x.kind()) {
    case Edn::Kind::Bool:
      return Value::Bool(x.bool_value());
    case Edn::Kind::Long:
      return Value::Long(x.long_value());
    case Edn::Kind::Double:
      return Value::Double(x.double_value());
    case Edn::Kind::Str:
      return Value::Str(x.text());
    case Edn::Kind::Keyword:
      // This is the one case that changes the caller's interner. Tagged values never reach it,
      // since tagged_value isn't given the interner.
      return Value::Keyword(interner.intern(x.keyword_value()));
    case Edn::Kind::Tagged:
      return tagged_value(x.tag(), x.inner());
    default:
      return std::nullopt;
  }
}

// Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. One bad digit discards
// the whole result, so callers never see a partial decode.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view text) {
  // An even length is what keeps text[i + 1] in range on the loop's last pass.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace tolvek_forms::txforms
