// The text built-ins (count subs upper-case lower-case includes? starts-with?
// ends-with? str) and the display text of values. Positions and counts are
// in Unicode scalar values, not bytes; case mapping is ICU's default full
// mapping (root locale), which includes "ß" -> "SS" and the final-sigma rule.

#include <unicode/ucasemap.h>

#include <memory>

#include "core/hex_text.h"
#include "core/utf8.h"
#include "edn/shortest_double.h"
#include "query/builtins/internal.h"

namespace tolvek_query::builtins {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte offsets of the scalar values of `s`, plus s.size() at the end. An
// ill-formed sequence counts as one character (as the printer shows it as
// one replacement character).
std::vector<size_t> char_boundaries(std::string_view s) {
  std::vector<size_t> out;
  size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    uint32_t cp;
    i += tolvek_core::utf8_next(s, i, &cp);
  }
  out.push_back(s.size());
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    i += tolvek_core::utf8_next(s, i, &cp);
    ++n;
  }
  return n;
}

// Replaces ill-formed sequences with U+FFFD so ICU sees well-formed text.
std::string well_formed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    const size_t len = tolvek_core::utf8_next(s, i, &cp);
    out.append(cp == 0xFFFFFFFF ? std::string_view("\xEF\xBF\xBD") : s.substr(i, len));
    i += len;
  }
  return out;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Returns false when ICU fails (it should not for well-formed input).
bool map_case(std::string_view in, bool upper, std::string* out) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return false;
  const auto run = [&](char* dest, int32_t cap) {
    status = U_ZERO_ERROR;
    return upper ? ucasemap_utf8ToUpper(map.get(), dest, cap, in.data(), static_cast<int32_t>(in.size()),
                                        &status)
                 : ucasemap_utf8ToLower(map.get(), dest, cap, in.data(), static_cast<int32_t>(in.size()),
                                        &status);
  };
  if (in.size() > static_cast<size_t>(INT32_MAX / 4)) return false;
  // Full case mapping grows text at most threefold per character.
  out->resize(in.size() * 3 + 4);
  const int32_t n = run(out->data(), static_cast<int32_t>(out->size()));
  if (U_FAILURE(status)) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

}  // namespace

std::string value_to_display(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::Long:
      return std::to_string(v.as_long());
    case Value::Kind::Instant:
      return std::to_string(v.as_instant());
    case Value::Kind::Double:
      tolvek_edn::append_plain_double(out, v.as_double().value());
      return out;
    case Value::Kind::Uuid:
      return tolvek_core::uuid_hex(v.as_uuid());
    case Value::Kind::Keyword:
      return ":kw" + std::to_string(v.as_keyword());
    case Value::Kind::Str:
      return std::string(v.as_str());
    case Value::Kind::Bytes: {
      out = "[";
      bool first = true;
      for (uint8_t b : v.as_bytes()) {
        if (!first) out += ", ";
        first = false;
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      return out + "]";
    }
    case Value::Kind::Ref:
      return std::to_string(v.as_ref().raw());
    case Value::Kind::Sealed:
      return "#tolvek/redacted";
  }
  return out;
}

}  // namespace tolvek_query::builtins

namespace tolvek_query::builtins::impl {

using tolvek_core::Err;

QResult<CallResult> str(std::string_view, Args args) {
  std::string out;
  for (const Value& v : args) out += value_to_display(v);
  return CallResult::Scalar(Value::Str(out));
}

QResult<CallResult> count(std::string_view name, Args args) {
  TOLVEK_TRY(const std::string_view s, string_arg(name, args, 0));
  return CallResult::Scalar(Value::Long(static_cast<int64_t>(char_count(s))));
}

QResult<CallResult> subs(std::string_view name, Args args) {
  TOLVEK_TRY(const std::string_view s, string_arg(name, args, 0));
  TOLVEK_TRY(const int64_t start, long_arg(name, args));
  if (start < 0) return Err{type_error(name, args)};
  const std::vector<size_t> bounds = char_boundaries(s);
  const uint64_t chars = bounds.size() - 1;
  uint64_t end = chars;
  if (args.size() > 2) {
    if (args[2].kind() != Value::Kind::Long || args[2].as_long() < 0) return Err{type_error(name, args)};
    end = static_cast<uint64_t>(args[2].as_long());
  }
  const uint64_t from = std::min<uint64_t>(static_cast<uint64_t>(start), chars);
  const uint64_t to = std::min<uint64_t>(end, chars);
  if (to <= from) return CallResult::Scalar(Value::Str(std::string_view()));
  return CallResult::Scalar(Value::Str(s.substr(bounds[from], bounds[to] - bounds[from])));
}

QResult<CallResult> change_case(std::string_view name, Args args) {
  TOLVEK_TRY(const std::string_view s, string_arg(name, args, 0));
  std::string out;
  const std::string input = tolvek_core::utf8_valid(s) ? std::string(s) : well_formed(s);
  if (!map_case(input, name == "upper-case", &out)) return Err{type_error(name, args)};
  return CallResult::Scalar(Value::Str(out));
}

QResult<CallResult> text_predicate(std::string_view name, Args args) {
  TOLVEK_TRY(const std::string_view s, string_arg(name, args, 0));
  TOLVEK_TRY(const std::string_view part, string_arg(name, args, 1));
  if (name == "includes?") return CallResult::Test(s.find(part) != std::string_view::npos);
  if (name == "starts-with?") return CallResult::Test(s.starts_with(part));
  return CallResult::Test(s.ends_with(part));
}

}  // namespace tolvek_query::builtins::impl
