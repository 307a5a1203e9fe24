#include "store/key_manifest_entries.h"

#include <string>

#include "crypt/crypt_error.h"
#include "store/decimal.h"

namespace tolvek_store::key_manifest {
namespace {

constexpr std::string_view kAlgorithm = "aes-256";

// Splits a line at every single blank: two blanks in a row give an empty
// field, a trailing blank an empty last field, and the empty line one
// empty field.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}

  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t blank = rest_.find(' ');
    if (blank == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    const std::string_view field = rest_.substr(0, blank);
    rest_.remove_prefix(blank + 1);
    return field;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// A field that must be there: its absence means the line was cut short.
tolvek_core::Result<std::string_view, StoreError> required(Fields& fields) {
  auto field = fields.next();
  if (!field) return tolvek_core::Err{invalid("truncated storage key")};
  return *field;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

StoreError invalid(std::string_view reason) {
  return StoreError(StoreError::InvalidKeyManifest{std::string(reason)});
}

tolvek_core::Result<std::uint64_t, StoreError> parse_count(std::optional<std::string_view> line) {
  std::optional<std::uint64_t> count;
  if (line) count = parse_decimal_u64(*line);
  if (!count) return tolvek_core::Err{invalid("missing entry count")};
  return *count;
}

tolvek_core::Result<StorageKey, StoreError> decode_storage_key(std::string_view line) {
  using tolvek_core::Err;
  Fields fields(line);
  StorageKey key;

  // The first field always exists (the empty line has one empty field).
  auto epoch = parse_decimal_u32(*fields.next());
  if (!epoch) return Err{invalid("invalid storage-key epoch")};
  key.epoch = *epoch;

  TOLVEK_TRY(auto kek_epoch_text, required(fields));
  auto kek_epoch = parse_decimal_u32(kek_epoch_text);
  if (!kek_epoch) return Err{invalid("invalid KEK epoch")};
  key.kek_epoch = *kek_epoch;

  TOLVEK_TRY(auto algorithm, required(fields));
  if (algorithm != kAlgorithm) {
    return Err{StoreError(StoreError::UnsupportedAlgorithm{std::string(algorithm)})};
  }

  TOLVEK_TRY(auto state_text, required(fields));
  auto state = parse_storage_key_state(state_text);
  if (!state) return Err{invalid("invalid storage-key state")};
  key.state = *state;

  TOLVEK_TRY(auto timestamp_text, required(fields));
  auto timestamp = parse_decimal_i64(timestamp_text);
  if (!timestamp) return Err{invalid("invalid storage-key timestamp")};
  key.timestamp = *timestamp;

  TOLVEK_TRY(auto basis_text, required(fields));
  auto basis = parse_decimal_u64(basis_text);
  if (!basis) return Err{invalid("invalid storage-key basis")};
  key.basis = *basis;

  TOLVEK_TRY(auto live_text, required(fields));
  auto live_objects = parse_decimal_u64(live_text);
  if (!live_objects) return Err{invalid("invalid live-object count")};
  key.live_objects = *live_objects;

  TOLVEK_TRY(auto hex_text, required(fields));
  auto wrapped = unhex(hex_text);
  if (!wrapped) return Err{invalid("wrapped key is not hex")};
  key.wrapped_key = *std::move(wrapped);

  if (fields.next()) return Err{invalid("trailing storage-key field")};
  return key;
}

tolvek_core::Result<ProtectionClassKey, StoreError> decode_class_key(std::string_view line) {
  using tolvek_core::Err;
  // Only the first two blanks separate; the key id keeps any further ones.
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return Err{invalid("truncated class key")};
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return Err{invalid("truncated class key")};

  auto class_id = parse_decimal_u64(line.substr(0, first));
  if (!class_id) return Err{invalid("invalid class id")};
  auto epoch = parse_decimal_u32(line.substr(first + 1, second - first - 1));
  if (!epoch) return Err{invalid("invalid class epoch")};
  auto key = tolvek_crypt::KeyId::make(line.substr(second + 1));
  if (!key.ok()) return Err{StoreError(StoreError::KeyUnavailable{std::move(key).error()})};
  return ProtectionClassKey{*class_id, *epoch, std::move(key).value()};
}

std::optional<Bytes> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);  // bounded by the text actually present
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Each pair is read as one unsigned byte in base 16, where a leading
    // "+" is a sign. Hex digits are ASCII, so a pair holding part of a
    // multi-byte character fails here as well.
    int value;
    if (text[i] == '+') {
      value = hex_digit(text[i + 1]);
    } else {
      const int high = hex_digit(text[i]);
      const int low = hex_digit(text[i + 1]);
      value = high < 0 || low < 0 ? -1 : high * 16 + low;
    }
    if (value < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

}  // namespace tolvek_store::key_manifest
