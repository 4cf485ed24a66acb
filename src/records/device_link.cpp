#include "src/records/device_link.hpp"
#include "src/records/text_error.hpp"

namespace zantle {

using brisel::Err;
using records::decode_record_json;
using records::DecodeLimits;


std::string Digest32::debug_string(bool /*alternate*/) const { return "[32 bytes]"; }

void read_value(records::RecordReader& rr, Digest32& v) {
  v = Digest32{};
  if (rr.read_byte_run_into(v.bytes)) return;
  auto& r = rr.raw();
  if (r.peek() != records::TokenKind::BeginArray) {
    if (r.peek() == records::TokenKind::Error) r.next();
    else rr.fail_invalid_type("an array of length 32");
    return;
  }
  r.next();
  std::size_t n = 0;
  while (r.array_has_next()) {
    if (n == 32) {
      // Count the rest without keeping it, for the length in the message.
      while (!rr.failed() && r.array_has_next()) {
        r.skip_value();
        ++n;
      }
      if (!rr.failed()) rr.fail(fmt::format("invalid length {}, expected an array of length 32", n + 1));
      return;
    }
    v.bytes[n++] = static_cast<std::uint8_t>(rr.read_uint(0xff, "u8"));
    if (rr.failed()) return;
  }
  if (!rr.failed() && n != 32) rr.fail(fmt::format("invalid length {}, expected an array of length 32", n));
}

void write_value(records::RecordWriter& w, const Digest32& v) {
  w.begin_array();
  for (auto b : v.bytes) w.uint(b);
  w.end_array();
}

brisel::Result<PairingLink, std::string> decode_device_link(std::string_view text) {
  if (text.empty() || text.size() > kMaxDeviceLinkBytes) return Err(std::string("The device link is empty or too large."));
  if (text.size() >= kDeviceLinkPrefix.size() && text.substr(0, kDeviceLinkPrefix.size()) == kDeviceLinkPrefix) {
    const std::string_view rest = text.substr(kDeviceLinkPrefix.size());
    // Padding, "+", "/" and non-zero trailing bits are all refused by the strict decoder.
    auto bytes = records::decode_base64url_strict(rest);
    if (!bytes) return Err(std::string("The device link encoding is invalid."));
    if (records::encode_base64url(*bytes) != rest) return Err(std::string("The device link encoding is not canonical."));
    const std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto link = decode_record_json<PairingLink>(json, DecodeLimits{kMaxDeviceLinkBytes});
    if (!link) return Err(std::string("The device link fields are malformed or unsupported."));
    if (auto ok = check_device_link_version(*link); !ok) return Err(ok.error());
    return std::move(*link);
  }
  auto grant = deserialize_pairing_grant(text);  // the text is bounded above
  if (!grant) return Err(std::string("The legacy public grant is malformed."));
  return PairingLink{1, std::move(*grant), std::nullopt};
}

Check check_device_link_version(const PairingLink& link) {
  if (link.version != 1) return text_error("The device link version is unsupported.");
  return {};
}

brisel::Result<SnapshotManifest, std::string> read_snapshot_manifest(std::string_view bytes) {
  auto m = decode_record_json<SnapshotManifest>(bytes, DecodeLimits{64 * 1024});
  if (!m) return Err(std::string("The device snapshot manifest is malformed."));
  return std::move(*m);
}

std::uint32_t snapshot_chunk_count(std::uint32_t length) {
  return length / kSnapshotChunkBytes + (length % kSnapshotChunkBytes != 0);
}

Check validate_snapshot_manifest(const SnapshotManifest& m, std::string_view identity_id, std::string_view device_id,
                              std::uint8_t bank) {
  const bool ok = m.format == kSnapshotManifestFormat && m.version == 1 && m.identity_id == identity_id &&
                  m.device_id == device_id && m.sync_epoch != 0 && m.sequence != 0 && m.bank == bank &&
                  m.length >= 1 && m.length <= kMaxSnapshotLength && m.chunk_count == snapshot_chunk_count(m.length) &&
                  m.chunk_count >= 1 && m.chunk_count <= 15;
  if (!ok) return text_error("The device snapshot manifest is invalid.");
  return {};
}

std::uint8_t next_snapshot_bank(const SnapshotManifest* current) {
  if (!current) return 0;
  return current->bank == 0 ? 1 : 0;
}

bool snapshot_is_newer(const SnapshotManifest* current, std::uint64_t sync_epoch, std::uint64_t sequence) {
  if (!current) return true;
  return std::tie(sync_epoch, sequence) > std::tie(current->sync_epoch, current->sequence);
}

}  // namespace zantle
