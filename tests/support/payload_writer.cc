/*
 * Turns values into tagged bytes by appending to a single output string, with varints for most
 * counts and ids and big-endian fields where the width is fixed. The payload functions each create
 * a fresh PayloadWriter, write counts before elements and then take the result. Strings, keywords,
 * symbols and tags go through one intern table, so the order of writes decides which number a
 * repeated text gets. Reordering two writes can therefore change bytes much later in the payload.
 */
#include "tests/support/payload_writer.h"

#include <bit>
#include <utility>

namespace tolvek_test {

using tolvek_core::Keyword;
using tolvek_core::Value;
using tolvek_edn::Edn;

namespace {

// Writes the highest byte first and keeps just the low width bytes: 2 at width 4 gives 00 00 00
// 02, and a value of 2^32 or more would lose its top at that width.
void put_be(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Stands where the legacy layout has its attribute count, so the first number tells a reader which
// kind of layout follows.
constexpr uint64_t kMarker = ~uint64_t{0};

}  // namespace

std::string keyword_text(const Keyword& kw) {
  return kw.namespace_ ? *kw.namespace_ + "/" + kw.name : kw.name;
}

// Emits seven bits at a time, lowest first, with the top bit meaning that more follow. 300 becomes
// AC 02. The final byte is written outside the loop, so zero still yields one byte.
void PayloadWriter::u64(uint64_t v) {
  while (v >= 0x80) {
    byte(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  byte(static_cast<uint8_t>(v));
}

// The right shift gives all ones for a negative number and zero otherwise, so -1 becomes 1, -2
// becomes 3 and 300 becomes 600. The left shift is done unsigned so that large magnitudes can't
// overflow a signed type.
void PayloadWriter::i64(int64_t v) { u64((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

void PayloadWriter::f64(double d) {
  const uint64_t b = std::bit_cast<uint64_t>(d);
  // Positive numbers get the sign bit set and negative ones are inverted completely, so that
  // comparing bytes matches numeric order. 1.0 turns from 3FF0... into BFF0..., and -1.0 from
  // BFF0... into 400F FF....
  const uint64_t t = (b >> 63) == 0 ? (b | (uint64_t{1} << 63)) : ~b;
  put_be(out_, t, 8);
}

void PayloadWriter::intern(std::string_view text) {
  auto it = interned_.find(std::string(text));
  if (it != interned_.end()) {
    u64(it->second);
    return;
  }
  // Numbers start at 1 because 0 announces a new text. The size is read before emplace, which
  // would raise it.
  const uint64_t number = interned_.size() + 1;
  interned_.emplace(std::string(text), number);
  u64(0);
  u64(text.size());
  raw(text);
}

void PayloadWriter::keyword(const Keyword& kw) {
  byte(0x61);
  // The tag stays outside the table, so a string "a/b" and the keyword a/b share one number.
  intern(keyword_text(kw));
}

void PayloadWriter::edn(const Edn& value) {
  // Test payloads are shallow; recursion is fine here.
  switch (value.kind()) {
    case Edn::Kind::Nil:
      byte(0x00);
      return;
    case Edn::Kind::Bool:
      byte(0x10);
      byte(value.bool_value() ? 1 : 0);
      return;
    case Edn::Kind::Long:
      byte(0x20);
      i64(value.long_value());
      return;
    case Edn::Kind::Double:
      byte(0x30);
      f64(value.double_value());
      return;
    case Edn::Kind::Str:
      byte(0x71);
      intern(value.text());
      return;
    case Edn::Kind::Keyword:
      // keyword() writes the tag itself; adding one here would double it.
      keyword(value.keyword_value());
      return;
    case Edn::Kind::Symbol:
      byte(0xA5);
      intern(value.text());
      return;
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      const uint8_t tag = value.kind() == Edn::Kind::List     ? 0xA0
                          : value.kind() == Edn::Kind::Vector ? 0xA1
                                                              : 0xA3;
      byte(tag);
      u64(value.items().size());
      for (const Edn& item : value.items()) edn(item);
      return;
    }
    case Edn::Kind::Map:
      byte(0xA2);
      u64(value.pairs().size());
      // Pairs go out in the order the value holds them, without sorting. The count before them is
      // of pairs, not of keys plus values.
      for (const auto& [k, v] : value.pairs()) {
        edn(k);
        edn(v);
      }
      return;
    case Edn::Kind::Tagged:
      byte(0xA4);
      intern(value.tag());
      edn(value.inner());
      return;
  }
}

void PayloadWriter::value(const Value& v, const tolvek_core::KeywordInterner& interner) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      byte(0x10);
      byte(v.as_bool() ? 1 : 0);
      return;
    case Value::Kind::Long:
      byte(0x20);
      i64(v.as_long());
      return;
    case Value::Kind::Double:
      byte(0x30);
      f64(v.as_double().value());
      return;
    case Value::Kind::Instant:
      byte(0x40);
      i64(v.as_instant());
      return;
    case Value::Kind::Uuid: {
      byte(0x50);
      const auto u = v.as_uuid();
      // The high half goes first, making the 128-bit number one big-endian run of 16 bytes.
      put_be(out_, static_cast<uint64_t>(u >> 64), 8);
      put_be(out_, static_cast<uint64_t>(u), 8);
      return;
    }
    case Value::Kind::Keyword: {
      byte(0x61);
      auto kw = interner.resolve(v.as_keyword());
      intern(kw ? keyword_text(*kw) : std::string());
      return;
    }
    case Value::Kind::Str:
      byte(0x71);
      intern(v.as_str());
      return;
    case Value::Kind::Bytes: {
      byte(0x81);
      // Byte strings bypass the intern table: a repeat is written in full again and takes no
      // number.
      const auto b = v.as_bytes();
      u64(b.size());
      raw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    }
    case Value::Kind::Ref:
      byte(0x90);
      // Ids are unsigned, so there is no zigzag step: 300 is AC 02 here but D8 04 as a Long.
      u64(v.as_ref().raw());
      return;
    case Value::Kind::Sealed: {
      byte(0xA6);
      // Class and epoch have fixed widths of 8 and 4 bytes, unlike the varint ids elsewhere. The
      // sealed body is length-prefixed and not interned.
      put_be(out_, v.sealed_class().raw(), 8);
      put_be(out_, v.sealed_epoch(), 4);
      byte(static_cast<uint8_t>(v.sealed_vtype()));
      const auto body = v.buffer().view();
      u64(body.size());
      raw(body);
      return;
    }
  }
}

std::string edn_payload(const Edn& value) {
  PayloadWriter w;
  w.edn(value);
  // take() moves the bytes out but leaves the intern table filled, so a writer is finished after
  // it.
  return w.take();
}

std::string datoms_payload(std::span<const tolvek_core::Datom> datoms,
                           const tolvek_core::KeywordInterner& interner) {
  PayloadWriter w;
  w.u64(datoms.size());
  for (const auto& d : datoms) {
    w.u64(d.e.raw());
    w.u64(d.a.raw());
    w.u64(d.tx.raw());
    w.byte(d.added ? 1 : 0);
    w.value(d.v, interner);
  }
  return w.take();
}

std::string naming_payload(std::span<const Keyword> keywords) {
  PayloadWriter w;
  w.u64(keywords.size());
  for (const auto& kw : keywords) w.keyword(kw);
  return w.take();
}

std::string naming_payload(const tolvek_core::KeywordInterner& interner) {
  std::vector<Keyword> keywords;
  for (uint64_t id = 0; id < interner.base_size(); ++id) {
    auto kw = interner.resolve(id);
    // An id that doesn't resolve still gets an entry, since dropping it would shift the position,
    // and so the id, of every later keyword.
    keywords.push_back(kw ? *kw : Keyword());
  }
  return naming_payload(keywords);
}

std::string schema_payload(const tolvek_core::Schema& schema, const tolvek_db::Idents& idents,
                           SchemaLayout layout) {
  PayloadWriter w;
  switch (layout) {
    case SchemaLayout::Legacy:
      break;
    case SchemaLayout::Format0:
    case SchemaLayout::Format1:
    case SchemaLayout::Format2:
      w.u64(kMarker);
      // Relies on the three format enumerators being consecutive: Format2 minus Format0 gives 2. A
      // new enumerator between them would change the number written.
      w.u64(static_cast<uint64_t>(layout) - static_cast<uint64_t>(SchemaLayout::Format0));
      break;
  }
  w.u64(schema.attrs().size());
  for (const auto& [id, a] : schema.attrs()) {
    w.u64(id.raw());
    w.byte(static_cast<uint8_t>(a.value_type));
    w.byte(static_cast<uint8_t>(a.cardinality));
    // Zero means not unique, so the enumerator is shifted up by one to keep its first value
    // distinct.
    w.byte(a.unique ? static_cast<uint8_t>(*a.unique) + 1 : 0);
    w.byte((a.is_component ? 1 : 0) | (a.indexed ? 2 : 0) | (a.no_history ? 4 : 0));
  }
  w.u64(idents.by_id().size());
  for (const auto& [id, kw] : idents.by_id()) {
    // The keyword comes before its id here, while attributes and classes lead with the id.
    w.keyword(kw);
    w.u64(id.raw());
  }
  // The earlier layouts end here, and any classes or protections in the schema are left out
  // without an error.
  if (layout != SchemaLayout::Format2) return w.take();
  w.u64(schema.classes().size());
  for (const auto& [id, c] : schema.classes()) {
    w.u64(id.raw());
    w.byte(0x71);
    // Uses the same table as the ident keywords, so a key id whose text matches an ident is
    // written as that number.
    w.intern(c.key_id);
    w.byte(static_cast<uint8_t>(c.algorithm));
    w.byte(static_cast<uint8_t>(c.scope));
    // No padding and a padding of 0 produce the same byte.
    w.u64(c.padding.value_or(0));
    w.byte(static_cast<uint8_t>(c.on_missing_key));
    w.byte(static_cast<uint8_t>(c.legacy_plaintext));
    w.u64(c.current_epoch);
  }
  w.u64(schema.protections().size());
  for (const auto& [attr, timeline] : schema.protections()) {
    w.u64(attr.raw());
    w.u64(timeline.entries.size());
    for (const auto& e : timeline.entries) {
      w.u64(e.t);
      // An entry without a class writes 0 in the place of the class id.
      w.u64(e.class_ ? e.class_->raw() : 0);
    }
  }
  return w.take();
}

std::string metadata_payload(std::string_view schema, std::string_view naming) {
  std::string out;
  put_be(out, schema.size(), 4);
  out.append(schema);
  put_be(out, naming.size(), 4);
  out.append(naming);
  return out;
}

}  // namespace tolvek_test
