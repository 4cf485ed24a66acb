/*
 * Turns envelopes and history batches into JSON and back, with hand-written code for the tagged
 * event, because its kind decides which field table applies. Reading an event takes two passes:
 * read_value scans to its end, and for an object finds the kind on the way, then returns to the
 * start and lets read_kind fill the matching struct. This holds only while the variant's
 * alternatives and kRichEventKindNames keep the same order, since the variant index stands for the
 * kind. The content checks of rich_checks.hpp are not called here.
 */
#include "src/records/rich_envelope.hpp"

#include <nlohmann/json.hpp>

namespace zantle {

using records::RecordReader;
using records::RecordWriter;
using brisel::json::TokenKind;

// Defined outside the struct, where the entry type is still incomplete. The comparison recurses
// when an entry's envelope itself carries a relayed batch.
bool operator==(const DeviceHistoryBatch& a, const DeviceHistoryBatch& b) {
  return a.version == b.version && a.identity_id == b.identity_id && a.source_device_id == b.source_device_id &&
         a.available_from == b.available_from && a.start_sequence == b.start_sequence && a.entries == b.entries;
}

std::string_view RichEvent::kind_name() const { return kRichEventKindNames[value.index()]; }

std::string RichEvent::debug_string(bool alternate) const {
  return std::visit([&](const auto& k) { return records::debug_record(k, alternate); }, value);
}

void RichEvent::wipe_texts() {
  std::visit([](auto& k) { records::wipe_member(k); }, value);
}

namespace {

constexpr std::size_t kKinds = std::size(kRichEventKindNames);

// The rest of one kind: an object without its `kind`, or the array elements after the kind.
template <std::size_t I = 0>
void read_kind(RecordReader& rr, std::size_t kind, bool elements, RichEvent::Value& out) {
  if constexpr (I < kKinds) {
    if (kind == I) {
      std::variant_alternative_t<I, RichEvent::Value> v{};
      if (elements) records::read_record_elements(rr, v);
      else records::read_record(rr, v, "kind");
      // A failed read must not replace the caller's value with a half-filled one.
      if (!rr.failed()) out = std::move(v);
      return;
    }
    read_kind<I + 1>(rr, kind, elements, out);
  }
}

// The kind from a string (or, inside an already buffered value, its index); kKinds on failure.
std::size_t read_kind_tag(RecordReader& rr, bool allow_index) {
  auto& r = rr.raw();
  const auto& t = r.peek_token();
  if (t.kind == TokenKind::String) {
    r.next();
    const auto name = r.text_of(t);
    for (std::size_t i = 0; i < kKinds; ++i) {
      if (kRichEventKindNames[i] == name) return i;
    }
    rr.fail(records::unknown_variant_text(name, kRichEventKindNames));
    return kKinds;
  }
  // An index of 1 means attachment; 13 is refused, because the last kind has index 12.
  if (allow_index && t.kind == TokenKind::UInt) {
    const std::uint64_t i = t.u;
    r.next();
    if (i < kKinds) return static_cast<std::size_t>(i);
    rr.fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, kKinds));
    return kKinds;
  }
  if (t.kind == TokenKind::Error) {
    r.next();
    return kKinds;
  }
  rr.fail_invalid_type("variant identifier");
  return kKinds;
}

}  // namespace

void read_value(RecordReader& rr, RichEvent& v) {
  auto& r = rr.raw();
  const bool nested = r.buffered();
  const auto start = r.mark();
  const TokenKind k = r.peek();
  if (k == TokenKind::Error) {
    r.next();
    return;
  }
  if (k != TokenKind::BeginObject && k != TokenKind::BeginArray) {
    rr.fail_invalid_type("internally tagged enum RichEvent");
    return;
  }
  // Buffer the whole event first: find where it ends and which kind it is.
  std::size_t kind = kKinds;
  if (k == TokenKind::BeginObject) {
    r.next();
    std::string key;
    bool seen = false;
    // The scan goes on after the kind is found: a second one must be refused, and the end of the
    // event has to be reached.
    while (r.object_next_key(key)) {
      if (key == "kind") {
        if (seen) {
          rr.fail("duplicate field `kind`");
          return;
        }
        seen = true;
        kind = read_kind_tag(rr, nested);
      } else {
        r.skip_value();
      }
      if (rr.failed()) return;
    }
    if (rr.failed()) return;
    if (!seen) {
      rr.fail("missing field `kind`");
      return;
    }
  } else {
    r.skip_value();
    if (rr.failed()) return;
  }
  const std::size_t end = r.position();
  // Second pass. For an object the kind is known by now, even if it was the last key, so the
  // fields can go straight into their struct.
  r.seek(start);
  r.set_buffered(true, end);
  if (k == TokenKind::BeginObject) {
    read_kind(rr, kind, false, v.value);
  } else {
    // In ["read", "x"] the tag is taken first, and "x" is left to become target_message_id.
    r.next();  // [
    if (!r.array_has_next()) {
      if (!rr.failed()) rr.fail("invalid length 0, expected tuple variant with at least one element");
    } else {
      kind = read_kind_tag(rr, nested);
      if (!rr.failed()) {
        // The remaining elements are the kind's fields in order: read them as that kind's array form.
        read_kind(rr, kind, true, v.value);
      }
    }
  }
  // Restores the flag found on entry. The early returns above leave before it was changed.
  r.set_buffered(nested, nested ? end : 0);
}

void write_value(RecordWriter& w, const RichEvent& v) {
  w.begin_object();
  w.key("kind");
  w.string(v.kind_name());
  // The fields join the object already opened, so they sit beside the kind and not in an object of
  // their own.
  std::visit([&](const auto& k) { records::write_fields(w, k); }, v.value);
  w.end_object();
}

brisel::Result<RichEnvelopeV3, records::JsonError> read_rich_envelope(std::string_view bytes) {
  return records::decode_record_json<RichEnvelopeV3>(bytes);
}

brisel::Result<MlsApplicationEnvelope, records::JsonError> read_mls_application_envelope(std::string_view bytes) {
  return records::decode_record_json<MlsApplicationEnvelope>(bytes);
}

brisel::Result<records::EncodedRecord, std::string> write_mls_application_envelope(const MlsApplicationEnvelope& e) {
  return records::encode_record_compact(e);
}

brisel::Result<records::EncodedRecord, std::string> encode_history_batch(const DeviceHistoryBatch& batch) {
  return records::encode_record_compact(batch);
}

namespace {
std::optional<std::uint64_t> view_time(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find("created_at_unix");
  // A negative or fractional time counts as none, just like a missing one.
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}
const std::string* view_id(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find("id");
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}
}  // namespace

bool history_view_order(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  const auto ta = view_time(a);
  const auto tb = view_time(b);
  if (tb) {
    if (!ta) return true;
    if (*ta != *tb) return *ta < *tb;
  } else if (ta) {
    return false;
  }
  // Reached when the times are equal or both missing. Two views that also lack an ID compare as
  // equal.
  const std::string* ib = view_id(b);
  if (!ib) return false;
  const std::string* ia = view_id(a);
  if (!ia) return true;
  return *ia < *ib;
}

}  // namespace zantle
