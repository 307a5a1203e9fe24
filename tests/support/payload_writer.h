// Test-only writers of the binary payloads a transactor or peer server puts
// in the protobuf bytes fields: EDN values, datom lists, keyword naming
// lists, schema payloads (legacy and versioned layouts, with the protection
// section of format 2) and snapshot metadata.
//
// The system itself only reads datom, naming, schema and metadata payloads;
// these writers exist so the test servers can send them. They are written
// from the byte format alone (and checked against its published byte
// examples), never by calling the system's own codec, so a client and these
// servers cannot merely agree with each other.
//
// PayloadWriter serves one payload: its intern table numbers every text of
// that payload. Not thread-safe; the free functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/idents.h"
#include "edn/edn.h"

namespace tolvek_test {

class PayloadWriter {
 public:
  void u64(uint64_t v);  // LEB128 varint, shortest form
  void i64(int64_t v);   // zigzag, then varint
  void f64(double d);    // 8 bytes of the order-preserving transform
  void byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void raw(std::string_view bytes) { out_.append(bytes); }
  void intern(std::string_view text);            // new text: 0, length, bytes; else its number
  void keyword(const tolvek_core::Keyword& kw);  // tag 0x61 and the keyword text
  void edn(const tolvek_edn::Edn& value);
  // One datom value in the value-tag encoding; keyword ids are named
  // through `interner` (an id it cannot name is written as the empty text).
  void value(const tolvek_core::Value& v, const tolvek_core::KeywordInterner& interner);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::unordered_map<std::string, uint64_t> interned_;
};

// The text a keyword travels as: "ns/name", or the name alone.
std::string keyword_text(const tolvek_core::Keyword& kw);

std::string edn_payload(const tolvek_edn::Edn& value);
std::string datoms_payload(std::span<const tolvek_core::Datom> datoms,
                           const tolvek_core::KeywordInterner& interner);
std::string naming_payload(std::span<const tolvek_core::Keyword> keywords);
// The naming list of an interner: its base keywords in id order, so that a
// reader interning them in list order gives every keyword its id again.
std::string naming_payload(const tolvek_core::KeywordInterner& interner);

enum class SchemaLayout {
  Legacy,   // attribute count first, no marker
  Format0,  // marker 2^64 - 1, format 0
  Format1,
  Format2,  // with the protection section
};
// Attributes in id order, then idents in entity-id order, then (format 2)
// the classes in id order and the protection timelines in attribute order.
std::string schema_payload(const tolvek_core::Schema& schema, const tolvek_db::Idents& idents,
                           SchemaLayout layout = SchemaLayout::Format2);
// Schema length and bytes, naming length and bytes (lengths 4 bytes
// big-endian).
std::string metadata_payload(std::string_view schema, std::string_view naming);

}  // namespace tolvek_test
