// Key codecs for PMap: how a caller's key becomes the bytes a node stores.
//
// A PMap stores every key as a byte string and orders keys by unsigned
// lexicographic byte order, a proper prefix sorting first. A codec maps the
// caller's key type onto bytes whose order is the key type's order, and back:
//
//   Arg      what callers pass to insert, erase, find and seek;
//   View     what iterators yield (decoded from the stored bytes);
//   Scratch  caller-provided room for an encoding, so encoding never allocates;
//   encode   Arg -> bytes (may point into Scratch or into the argument);
//   decode   stored bytes -> View.
//
// Codecs are stateless; all functions are safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvek_db {

namespace pmap_keys_detail {
// Eight bytes at p as a big-endian number, so that integer order is byte order.
inline uint64_t load_be64(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}
}  // namespace pmap_keys_detail

// Compares two byte strings as unsigned bytes; a proper prefix sorts first.
// Returns <0, 0 or >0. Index keys are a few dozen bytes, so the bytes are
// compared inline eight at a time rather than through a library call.
inline int compare_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = pmap_keys_detail::load_be64(p + i), y = pmap_keys_detail::load_be64(q + i);
    if (x != y) return x < y ? -1 : 1;
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(p[i]), y = static_cast<unsigned char>(q[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline bool starts_with_bytes(std::string_view s, std::string_view prefix) {
  const size_t n = prefix.size();
  if (s.size() < n) return false;
  const char* p = s.data();
  const char* q = prefix.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// Byte-string keys, stored as given. Views point into the map's nodes and stay
// valid while any map version or iterator holding that node lives.
struct ByteKeys {
  using Arg = std::string_view;
  using View = std::string_view;
  struct Scratch {};
  static std::string_view encode(std::string_view key, Scratch&) { return key; }
  static std::string_view decode(std::string_view bytes) { return bytes; }
};

// Signed 64-bit keys in numeric order: stored as 8 big-endian bytes with the
// sign bit flipped, so that byte order equals numeric order.
struct Int64Keys {
  using Arg = int64_t;
  using View = int64_t;
  struct Scratch {
    char bytes[8];
  };
  static std::string_view encode(int64_t key, Scratch& s) {
    uint64_t u = static_cast<uint64_t>(key) ^ (uint64_t{1} << 63);
    for (int i = 7; i >= 0; --i) {
      s.bytes[i] = static_cast<char>(u & 0xFF);
      u >>= 8;
    }
    return {s.bytes, 8};
  }
  // Only keys written by encode reach decode, so bytes has exactly 8 bytes.
  static int64_t decode(std::string_view bytes) {
    uint64_t u = 0;
    for (size_t i = 0; i < 8 && i < bytes.size(); ++i) u = (u << 8) | static_cast<unsigned char>(bytes[i]);
    return static_cast<int64_t>(u ^ (uint64_t{1} << 63));
  }
};

}  // namespace tolvek_db
