/*
 * Converts two set types to and from JSON arrays, and hashes or checks the short texts that
 * records use as keys. Both read_value functions empty their target and then fill it element by
 * element, stopping at the first failure. A caller must therefore check rr.failed() before
 * trusting the set, which may be partly filled. The text checks keep no state and build on one
 * another, from character tests up to decoded length.
 */
#include "src/records/record_json_extra.hpp"

#include "brisel-core/src/types/base64url.hpp"
#include "src/records/text_forms.hpp"

namespace zantle::records {

std::string TextSet::debug_string(bool /*alternate*/) const {
  std::string out = "{";
  bool first = true;
  for (const auto& s : items) {
    if (!first) out += ", ";
    first = false;
    out += '"' + s + '"';
  }
  return out + "}";
}

void read_value(RecordReader& rr, TextSet& v) {
  v.items.clear();
  if (!rr.open_sequence()) return;
  Reader& r = rr.raw();
  while (r.array_has_next()) {
    std::string s = rr.read_string();
    // Checked before the insert, so the result of a failed read never enters the set.
    if (rr.failed()) return;
    v.items.insert(std::move(s));
  }
}

void write_value(RecordWriter& w, const TextSet& v) {
  w.begin_array();
  for (const auto& s : v.items) w.string(s);
  w.end_array();
}

std::vector<RichCapability> CapabilitySet::list() const {
  std::vector<RichCapability> out;
  // Ascending bit order gives the enum order that write_value and debug_string rely on: bits 0b101
  // yields values 0 and 2. Bits past the name table are skipped.
  for (std::size_t i = 0; i < std::size(EnumNames<RichCapability>::names); ++i) {
    if ((bits >> i) & 1u) out.push_back(static_cast<RichCapability>(i));
  }
  return out;
}

std::string CapabilitySet::debug_string(bool /*alternate*/) const {
  std::string out = "{";
  bool first = true;
  for (auto c : list()) {
    if (!first) out += ", ";
    first = false;
    out += EnumNames<RichCapability>::names[static_cast<std::size_t>(c)];
  }
  return out + "}";
}

void read_value(RecordReader& rr, CapabilitySet& v) {
  // Also sets read_canonical back to true, so an earlier read cannot affect this one.
  v = CapabilitySet{};
  if (!rr.open_sequence()) return;
  Reader& r = rr.raw();
  int last = -1;
  while (r.array_has_next()) {
    const auto c = static_cast<int>(rr.read_enum(EnumNames<RichCapability>::names));
    if (rr.failed()) return;
    // Order must rise strictly: 0, 2, 1 clears the flag, and so does the repeat in 2, 2. The
    // element is still inserted.
    if (c <= last) v.read_canonical = false;
    last = c;
    v.insert(static_cast<RichCapability>(c));
  }
}

void write_value(RecordWriter& w, const CapabilitySet& v) {
  w.begin_array();
  for (auto c : v.list()) w.string(EnumNames<RichCapability>::names[static_cast<std::size_t>(c)]);
  w.end_array();
}

std::string sha256_hex(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto d = zantle::sha256(data);
  std::string out;
  out.reserve(64);
  for (auto b : d) {
    // High half first: 0xa7 becomes "a7".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Result<std::string, std::string> owner_digest_hex(std::string_view identity_id, std::string_view device_id) {
  RecordWriter w(Layout::Compact);
  w.begin_array();
  // Array framing keeps the boundary between the texts: "ab","c" and "a","bc" hash differently.
  w.string(identity_id);
  w.string(device_id);
  w.end_array();
  if (w.failed()) return Err(w.error());
  return sha256_hex(w.take().bytes());
}

bool is_canonical_uuid_text(std::string_view text) {
  // Must come first, as it keeps text[i] in range below.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_canonical_non_nil_uuid(std::string_view text) {
  return is_canonical_uuid_text(text) && text != "00000000-0000-0000-0000-000000000000";
}

std::optional<Bytes> decode_base64url_strict(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  // Four characters carry three bytes; a single leftover character holds only 6 bits, too few for
  // a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  auto decoded = brisel::decode_base64url(text);
  if (!decoded) return std::nullopt;
  // Only the one text that re-encodes to itself is accepted: no non-zero trailing bits.
  if (brisel::encode_base64url(*decoded) != text) return std::nullopt;
  return std::move(*decoded);
}

std::string encode_base64url(ByteView data) { return brisel::encode_base64url(data); }

bool is_base64url32(std::string_view text) {
  // 43 is ten groups of four plus three: 30 + 2 = 32 bytes.
  if (text.size() != 43) return false;
  auto d = decode_base64url_strict(text);
  return d && d->size() == 32;
}

bool is_store_identifier(std::string_view text) {
  // The limit counts bytes, not characters.
  return !text.empty() && text.size() <= 512 && text.find('\0') == std::string_view::npos;
}

}  // namespace zantle::records
