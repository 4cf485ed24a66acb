#pragma once
// Value kinds of the conversation, delivery and history records that the shared record layer does
// not carry itself: a set of texts (held once, in byte order) and a set of rich capabilities (held
// once, in capability order); plus the small helpers the families share (hex SHA-256 of a compact
// record, canonical UUID and padding-free base64url checks).
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/record_json.hpp"
#include "src/records/rich_envelope.hpp"

// A strict record's field table in one line (inside namespace zantle::records).
#define ZANTLE_STRICT_RECORD(Type, ...)                              \
  template <>                                                        \
  struct RecordFields<Type> {                                        \
    using T = Type;                                                  \
    static constexpr std::string_view name = #Type;                  \
    static constexpr UnknownKeys unknown = UnknownKeys::Refuse;      \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);     \
  };
// Same, for a record whose reading errors use another name ("struct Index").
#define ZANTLE_NAMED_RECORD(Type, Name, ...)                         \
  template <>                                                        \
  struct RecordFields<Type> {                                        \
    using T = Type;                                                  \
    static constexpr std::string_view name = Name;                   \
    static constexpr UnknownKeys unknown = UnknownKeys::Refuse;      \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);     \
  };

namespace zantle::records {

// A set of texts: a repeated string is held once; held and written in ascending byte order.
struct TextSet {
  std::set<std::string> items;

  TextSet() = default;
  TextSet(std::initializer_list<std::string> l) : items(l) {}
  std::size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  bool contains(std::string_view s) const { return items.find(std::string(s)) != items.end(); }
  std::string debug_string(bool alternate = false) const;
  friend bool operator==(const TextSet&, const TextSet&) = default;
};

void read_value(RecordReader& rr, TextSet& v);
void write_value(RecordWriter& w, const TextSet& v);

// A set of rich capabilities: held once, written in capability order (the enum's order). The
// reader keeps whether the array it read was already in that form, so callers that must refuse a
// non-canonical list (a pasted contact code) can tell.
struct CapabilitySet {
  std::uint16_t bits = 0;
  bool read_canonical = true;

  CapabilitySet() = default;
  CapabilitySet(std::initializer_list<RichCapability> l) {
    for (auto c : l) insert(c);
  }
  void insert(RichCapability c) { bits = static_cast<std::uint16_t>(bits | (1u << static_cast<unsigned>(c))); }
  bool contains(RichCapability c) const { return (bits >> static_cast<unsigned>(c)) & 1u; }
  std::size_t size() const { return std::bitset<16>(bits).count(); }
  std::vector<RichCapability> list() const;
  std::string debug_string(bool alternate = false) const;
  friend bool operator==(const CapabilitySet& a, const CapabilitySet& b) { return a.bits == b.bits; }
};

void read_value(RecordReader& rr, CapabilitySet& v);
void write_value(RecordWriter& w, const CapabilitySet& v);

// Lower-case hexadecimal SHA-256 of a record's compact JSON (no label); the encoder's error
// otherwise. Used for keys that name a record (transfer contexts, owners).
template <class T>
Result<std::string, std::string> compact_sha256_hex(const T& v);
std::string sha256_hex(ByteView data);

// Lower-case hex SHA-256 of the compact JSON array ["<identity>","<device>"]: the digest that names
// an owner (uploads, group composer state). The writer's error when a text is not UTF-8.
Result<std::string, std::string> owner_digest_hex(std::string_view identity_id, std::string_view device_id);

// Canonical UUID text: 36 characters, lower-case hexadecimal, hyphens at 8-4-4-4-12.
bool is_canonical_uuid_text(std::string_view text);
// Same, and not the nil UUID.
bool is_canonical_non_nil_uuid(std::string_view text);
// Strict unpadded base64url ("-" and "_", no "=", zero trailing bits); nullopt when the text is
// not in that exact form.
std::optional<Bytes> decode_base64url_strict(std::string_view text);
std::string encode_base64url(ByteView data);
// A 32-byte value as 43 characters of unpadded base64url that re-encode to the same characters.
bool is_base64url32(std::string_view text);
// 1 to 512 bytes without a NUL: the rule for every identifier the store derives a tag from.
bool is_store_identifier(std::string_view text);

template <class T>
Result<std::string, std::string> compact_sha256_hex(const T& v) {
  auto enc = encode_record_compact(v);
  if (!enc) return Err(enc.error());
  return sha256_hex(enc->bytes());
}

}  // namespace zantle::records
