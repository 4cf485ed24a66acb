#pragma once
// The keys of a record and of one subkey value in a record store's tables and ordered maps. Byte
// form: the crypto kind's four characters, the key bytes, and for a subkey its number as 4 bytes
// little-endian. Order: crypto kind (BRS0 first), key bytes (a prefix first), subkey number.
#include <compare>
#include <cstdint>
#include <string>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/keyed_hash.hpp"

namespace brisel {

struct RecordTableKey {
  OpaqueRecordKey record_key;

  Bytes bytes() const;
  // The typed-key text: "BRS0:" and the unpadded base64url key bytes.
  std::string to_string() const;
  friend bool operator==(const RecordTableKey&, const RecordTableKey&) = default;
  friend std::strong_ordering operator<=>(const RecordTableKey& a, const RecordTableKey& b) {
    return a.record_key <=> b.record_key;
  }
};

struct SubkeyTableKey {
  OpaqueRecordKey record_key;
  std::uint32_t subkey = 0;

  Bytes bytes() const;
  // The record key's text, ":" and the subkey in decimal.
  std::string to_string() const;
  friend bool operator==(const SubkeyTableKey&, const SubkeyTableKey&) = default;
  friend std::strong_ordering operator<=>(const SubkeyTableKey& a, const SubkeyTableKey& b) {
    if (auto c = a.record_key <=> b.record_key; c != 0) return c;
    return a.subkey <=> b.subkey;
  }
};

// A row key of a records table back to its record key; fewer than 4 bytes is Generic
// "invalid cryptotyped format".
APIResult<RecordTableKey> decode_record_table_key(ByteView bytes);

std::string debug_form(const RecordTableKey& v, bool alternate = false);
std::string debug_form(const SubkeyTableKey& v, bool alternate = false);

// Keyed hashing of record keys: the maps that hold them take keys that peers choose.
struct RecordKeyHash {
  KeyedHasher hasher;
  std::size_t operator()(const OpaqueRecordKey& k) const;
  std::size_t operator()(const RecordTableKey& k) const { return (*this)(k.record_key); }
  std::size_t operator()(const SubkeyTableKey& k) const;
};

}  // namespace brisel
