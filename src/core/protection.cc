/*
 * Builds one-line debug text for protection classes and timelines. Both debug() methods append to
 * a single string in field order and take enum spellings from the debug_name overloads, which
 * return views of string literals and so stay valid for the whole run. Nothing here changes state.
 */
#include "core/protection.h"

#include "core/debug_quote.h"

namespace tolvek_core {

std::string_view debug_name(SealAlgorithm) { return "Aes256GcmSiv"; }
std::string_view debug_name(ProtectionScope s) {
  return s == ProtectionScope::Attribute ? "Attribute" : "Entity";
}
std::string_view debug_name(MissingKeyPolicy p) {
  switch (p) {
    case MissingKeyPolicy::Redact:
      return "Redact";
    case MissingKeyPolicy::Hide:
      return "Hide";
    case MissingKeyPolicy::Error:
      return "Error";
  }
  // Reached only if `p` holds a value outside the three enumerators; the switch has no default, so
  // a compiler can warn when an enumerator is added.
  return "?";
}
std::string_view debug_name(LegacyPlaintextPolicy p) {
  return p == LegacyPlaintextPolicy::Redact ? "Redact" : "PassThrough";
}

std::string ProtectionClass::debug() const {
  std::string out = "ProtectionClass { id: ";
  out += id.debug();
  out += ", key_id: ";
  append_debug_quote(out, key_id);
  out += ", algorithm: ";
  out += debug_name(algorithm);
  out += ", scope: ";
  out += debug_name(scope);
  out += ", padding: ";
  // An explicit 0 prints as Some(0) and stays distinct from None, though both mean no padding.
  out += padding ? "Some(" + std::to_string(*padding) + ")" : std::string("None");
  out += ", on_missing_key: ";
  out += debug_name(on_missing_key);
  out += ", legacy_plaintext: ";
  out += debug_name(legacy_plaintext);
  out += ", current_epoch: ";
  out += std::to_string(current_epoch);
  out += " }";
  return out;
}

std::string ProtectionTimeline::debug() const {
  std::string out = "ProtectionTimeline([";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    out += std::to_string(entries[i].t);
    out += ", ";
    out += entries[i].class_ ? "Some(" + entries[i].class_->debug() + ")" : std::string("None");
    out += ')';
  }
  out += "])";
  return out;
}

}  // namespace tolvek_core
