/*
 * Turns records, their details and stored subkey values into JSON documents and back. The types
 * have paired write_json and read_json functions, and the larger ones call those of their members,
 * so a whole record is one walk from write_record or read_record down to the details. Faults stay
 * in the reader: a nested read marks it failed, code that builds on a read tests r.failed() first,
 * and the document functions hand the fault back as their error. A local record with a signer
 * secret takes its own path through write_record_document, which relies on the secret being
 * written last.
 */
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/typed_key_json.hpp"
#include "brisel-tools/src/json/json_values.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace {

using json::Field;
using json::FieldMode;

// Reads an encrypted value in either of two forms: a base64url string of its message bytes, as
// write_json for SignedValueData produces, or the older object. A value is returned on failure
// too, an empty placeholder, so the caller must test ok before using it.
EncryptedValueData read_value_data(json::Reader& r, bool& ok) {
  ok = false;
  const json::Token& t = r.peek_token();
  if (t.kind == json::TokenKind::Error) {
    r.next();
    return *EncryptedValueData::create(0, {}, PublicKey{}, std::nullopt);
  }
  auto placeholder = [] { return *EncryptedValueData::create(0, {}, PublicKey{}, std::nullopt); };
  if (t.kind == json::TokenKind::String) {
    r.next();
    auto bytes = decode_base64url(r.text_of(t));
    if (!bytes) {
      r.fail("Failed to decode base64: " + bytes.error().message());
      return placeholder();
    }
    auto value = EncryptedValueData::from_message_bytes(*bytes);
    if (!value) {
      r.fail("Decoded blob is not a valid ValueData capnp struct: " + value.error());
      return placeholder();
    }
    ok = true;
    return std::move(*value);
  }
  // The older form {seq, data, writer}: any fault in it is one untagged-form refusal.
  std::optional<ValueSeqNum> seq;
  Bytes data;
  PublicKey writer;
  static constexpr Field kLegacyFields[] = {
      {"seq", FieldMode::Optional}, {"data", FieldMode::Required}, {"writer", FieldMode::Required}};
  // try_value runs the whole object read as one attempt, so a missing member, bad base64 and a bad
  // writer key all end as the same refusal below.
  const bool matched = r.try_value([&] {
    json::read_record(r, "struct LegacyValueData", kLegacyFields, [&](std::size_t i) {
      switch (i) {
        case 0:
          if (r.take_null()) {
            seq.reset();
          } else {
            // All bits set stands for no number in this form too, and is refused as one.
            seq = r.read_u32();
            if (seq == kInvalidValueSeqNum) seq.reset();
          }
          break;
        case 1: {
          const std::string text = r.read_string();
          if (r.failed()) return;
          auto decoded = decode_base64url(text);
          if (!decoded) {
            r.fail("bad data");
            return;
          }
          data = std::move(*decoded);
          break;
        }
        default: read_json(r, writer); break;
      }
    });
  });
  if (r.failed()) return placeholder();
  if (!matched) {
    r.fail("data did not match any variant of untagged enum Helper");
    return placeholder();
  }
  auto value = EncryptedValueData::create(seq, data, writer, std::nullopt);
  if (!value) {
    r.fail(value.error().to_string());
    return placeholder();
  }
  ok = true;
  return std::move(*value);
}

template <class T>
void write_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& v : list) w.uint(v);
  w.end_array();
}

// Writes the members in the order read_record lists them. The detail comes last, and within a
// local detail the signer's key pair comes last too: write_record_document searches from the end
// of the text for the placeholder secret, so a later member that could match it would be
// overwritten instead.
template <class Detail>
void write_record(json::Writer& w, const Record<Detail>& v) {
  w.begin_object();
  w.key("descriptor");
  if (v.descriptor) write_json(w, *v.descriptor);
  else w.fail("record without descriptor");
  w.key("subkey_count");
  w.uint(v.subkey_count);
  w.key("stored_subkeys");
  write_json(w, v.stored_subkeys);
  w.key("subkey_seqs");
  write_list(w, v.subkey_seqs);
  w.key("subkey_sizes");
  write_list(w, v.subkey_sizes);
  w.key("last_touched_ts");
  w.u64_text(v.last_touched_ts);
  w.key("detail");
  write_json(w, v.detail);
  w.end_object();
}

// Parses one record of either detail type. The two per-subkey lists may be missing; they then stay
// empty, and RecordIndex::load rebuilds them when their length differs from subkey_count. The
// check that needs two members runs after the object is complete, because JSON members can come in
// any order.
template <class Detail>
Result<Record<Detail>, json::JsonError> read_record(std::string_view text) {
  return json::read_document<Record<Detail>>(text, [](json::Reader& r) {
    static constexpr Field kFields[] = {{"descriptor"},
                                        {"subkey_count"},
                                        {"stored_subkeys"},
                                        {"subkey_seqs", FieldMode::Defaulted},
                                        {"subkey_sizes", FieldMode::Defaulted},
                                        {"last_touched_ts"},
                                        {"detail"}};
    Record<Detail> v;
    json::read_record(r, "struct Record", kFields, [&](std::size_t i) {
      switch (i) {
        case 0: read_json(r, v.descriptor); break;
        case 1:
          v.subkey_count = r.read_u64();
          // 1024 is accepted and 1025 refused. The failed() test keeps a number that could not be
          // read from being reported as too large a count.
          if (!r.failed() && v.subkey_count > kMaxStoredSubkeyCount) {
            r.fail(fmt::format("invalid value: integer `{}`, expected a subkey count of at most {}", v.subkey_count,
                               kMaxStoredSubkeyCount));
          }
          break;
        case 2: read_json(r, v.stored_subkeys); break;
        case 3:
          json::read_seq(r, [&] { v.subkey_seqs.push_back(r.read_u32()); }, kMaxStoredSubkeyCount);
          break;
        case 4:
          json::read_seq(r, [&] { v.subkey_sizes.push_back(r.read_u16()); }, kMaxStoredSubkeyCount);
          break;
        case 5: v.last_touched_ts = r.read_u64_text(); break;
        default: read_json(r, v.detail); break;
      }
    });
    if (r.failed()) return v;
    // Stored subkeys beyond the record's subkeys would have the store walk numbers it never holds.
    const auto ranges = v.stored_subkeys.ranges();
    // The ranges are in ascending order, so the end of the last one is the highest stored subkey.
    // With a subkey_count of 4, ranges ending at 3 pass and ranges ending at 4 are refused; an
    // empty set has nothing to check.
    if (!ranges.empty() && ranges.back().second >= v.subkey_count) {
      r.fail(fmt::format("invalid value: stored subkey `{}`, expected a subkey below {}", ranges.back().second,
                         v.subkey_count));
      return v;
    }
    // The total is derived, not stored: sizes of 100, 0 and 250 give 350. At most 1024 sizes of 16
    // bits each cannot overflow the 64-bit sum.
    for (auto size : v.subkey_sizes) v.record_data_size += size;
    return v;
  });
}

}  // namespace

void write_json(json::Writer& w, const SignedValueDescriptor& v) {
  w.begin_object();
  w.key("owner");
  write_json(w, v.owner);
  w.key("schema_data");
  w.byte_array(v.schema_data);
  w.key("signature");
  write_json(w, v.signature);
  w.end_object();
}

void read_json(json::Reader& r, SignedValueDescriptor& v) {
  static constexpr Field kFields[] = {{"owner"}, {"schema_data"}, {"signature"}};
  json::read_record(r, "struct SignedValueDescriptor", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: read_json(r, v.owner); break;
      case 1: v.schema_data = r.read_byte_array(); break;
      default: read_json(r, v.signature); break;
    }
  });
}

// The descriptor is filled in a private object and published as const only when the reader has not
// failed, so the caller gets a complete descriptor or null.
void read_json(json::Reader& r, std::shared_ptr<const SignedValueDescriptor>& v) {
  auto d = std::make_shared<SignedValueDescriptor>();
  read_json(r, *d);
  v = r.failed() ? nullptr : std::move(d);
}

void write_json(json::Writer& w, const SignedValueData& v) {
  w.begin_object();
  w.key("value_data");
  w.string(encode_base64url(v.value_data.message_bytes()));
  w.key("signature");
  write_json(w, v.signature);
  w.end_object();
}

// Leaves v null unless both members were read and the value was accepted. The value is held in an
// optional because read_value_data hands back a placeholder on failure, which must not reach a
// record.
void read_json(json::Reader& r, std::shared_ptr<const SignedValueData>& v) {
  static constexpr Field kFields[] = {{"value_data"}, {"signature"}};
  std::optional<EncryptedValueData> value;
  Signature signature;
  json::read_record(r, "struct SignedValueData", kFields, [&](std::size_t i) {
    if (i == 0) {
      bool ok = false;
      auto d = read_value_data(r, ok);
      if (ok) value = std::move(d);
    } else {
      read_json(r, signature);
    }
  });
  if (r.failed() || !value) {
    v = nullptr;
    return;
  }
  v = std::make_shared<SignedValueData>(SignedValueData{std::move(*value), std::move(signature)});
}

void write_json(json::Writer& w, const PerNodeRecordDetail& v) {
  w.begin_object();
  w.key("last_set");
  w.u64_text(v.last_set);
  w.key("last_seen");
  w.u64_text(v.last_seen);
  w.key("subkeys");
  write_json(w, v.subkeys);
  w.end_object();
}

void read_json(json::Reader& r, PerNodeRecordDetail& v) {
  static constexpr Field kFields[] = {{"last_set"}, {"last_seen"}, {"subkeys"}};
  // Starting from defaults keeps members of an earlier content of v from surviving the read.
  v = PerNodeRecordDetail{};
  json::read_record(r, "struct PerNodeRecordDetail", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: v.last_set = r.read_u64_text(); break;
      case 1: v.last_seen = r.read_u64_text(); break;
      default: read_json(r, v.subkeys); break;
    }
  });
}

void write_json(json::Writer& w, const TransactionMembership& v) {
  w.begin_object();
  w.key("record_set");
  w.begin_array();
  for (const auto& k : v.record_set) write_json(w, k);
  w.end_array();
  w.key("operation_signer");
  write_json(w, v.operation_signer);
  w.end_object();
}

void read_json(json::Reader& r, TransactionMembership& v) {
  static constexpr Field kFields[] = {{"record_set"}, {"operation_signer"}};
  v = TransactionMembership{};
  json::read_record(r, "struct TransactionMembership", kFields, [&](std::size_t i) {
    if (i == 0) {
      json::read_seq(r, [&] {
        OpaqueRecordKey k;
        read_json(r, k);
        v.record_set.push_back(std::move(k));
      });
    } else {
      read_json(r, v.operation_signer);
    }
  });
}

void write_json(json::Writer& w, const LocalRecordDetail& v) {
  w.begin_object();
  w.key("safety_selection");
  write_json(w, v.safety_selection);
  w.key("nodes");
  w.begin_object();
  for (const auto& [id, detail] : v.nodes) {
    w.key(typed_key_display(id));
    write_json(w, detail);
  }
  w.end_object();
  w.key("transaction_membership");
  if (v.transaction_membership) write_json(w, *v.transaction_membership);
  else w.null();
  w.end_object();
}

// Nodes and membership may both be missing, which leaves no nodes and no transaction; an explicit
// null membership reads the same way as a missing one.
void read_json(json::Reader& r, LocalRecordDetail& v) {
  static constexpr Field kFields[] = {{"safety_selection"},
                                      {"nodes", FieldMode::Defaulted},
                                      {"transaction_membership", FieldMode::Defaulted}};
  v = LocalRecordDetail{};
  json::read_record(r, "struct LocalRecordDetail", kFields, [&](std::size_t i) {
    switch (i) {
      case 0: read_json(r, v.safety_selection); break;
      case 1:
        json::read_map(r, [&](const std::string& key) {
          auto id = typed_from_text<NodeId>(key);
          if (!id) {
            r.fail(id.error().to_string());
            return;
          }
          PerNodeRecordDetail d;
          read_json(r, d);
          // A node that appears twice keeps the detail read last, and a detail that failed to read
          // is not added.
          if (!r.failed()) v.nodes.insert_or_assign(std::move(*id), std::move(d));
        });
        break;
      default:
        if (r.take_null()) {
          v.transaction_membership.reset();
        } else {
          TransactionMembership m;
          read_json(r, m);
          v.transaction_membership = std::move(m);
        }
        break;
    }
  });
}

void write_json(json::Writer& w, const RecordCreator& v) {
  w.begin_object();
  w.key("node_id");
  w.string(typed_key_display(v.node_id));
  w.key("prefix");
  w.string(v.prefix);
  w.end_object();
}

void read_json(json::Reader& r, RecordCreator& v) {
  static constexpr Field kFields[] = {{"node_id"}, {"prefix"}};
  v = RecordCreator{};
  json::read_record(r, "struct RecordCreator", kFields, [&](std::size_t i) {
    if (i == 0) {
      const std::string text = r.read_string("node id");
      if (r.failed()) return;
      auto id = typed_from_text<NodeId>(text);
      if (!id) {
        r.fail(id.error().to_string());
        return;
      }
      v.node_id = std::move(*id);
    } else {
      v.prefix = r.read_string("address block");
      // The limit is in bytes: 64 pass, 65 are refused.
      if (!r.failed() && v.prefix.size() > kMaxRecordCreatorPrefixText) {
        r.fail(fmt::format("invalid length {}, expected address block of at most {} bytes", v.prefix.size(),
                           kMaxRecordCreatorPrefixText));
      }
    }
  });
}

// Members are written only when they say something: a record without a known creator that nobody
// read is "{}", as every row was before creators were kept.
void write_json(json::Writer& w, const RemoteRecordDetail& v) {
  w.begin_object();
  if (v.creator) {
    w.key("creator");
    write_json(w, *v.creator);
  }
  w.end_object();
}

void read_json(json::Reader& r, RemoteRecordDetail& v) {
  // The creator may be missing: rows written before it existed hold "{}". Rows of an earlier
  // version may carry a read mark, which earns a record nothing any more and is read past. The
  // array form stays the empty one.
  static constexpr Field kFields[] = {{"creator", FieldMode::Defaulted}, {"read", FieldMode::Defaulted}};
  v = RemoteRecordDetail{};
  if (r.peek() == json::TokenKind::BeginArray) {
    // An empty field list means that the array form may hold no members; v is already at its
    // defaults.
    json::read_record(r, "struct RemoteRecordDetail", std::span<const Field>{}, [](std::size_t) {});
    return;
  }
  json::read_record(r, "struct RemoteRecordDetail", kFields, [&](std::size_t i) {
    if (i == 0) {
      if (r.take_null()) {
        v.creator.reset();
      } else {
        RecordCreator c;
        read_json(r, c);
        v.creator = std::move(c);
      }
    } else {
      (void)r.read_bool();
    }
  });
}

// Writes a local record's row so that the signer's secret bytes are put into the wiping holder
// directly. Records without a membership, or with an empty secret, need no such detour and go
// through the writer in one pass.
SecretString write_record_document(const LocalRecord& record) {
  const auto& membership = record.detail.transaction_membership;
  if (!membership || membership->operation_signer.value.secret.bytes.empty()) {
    json::Writer w;
    write_record(w, record);
    return w.take_secret();
  }
  // The operation signer's secret key never passes through the writer, whose buffer grows as it
  // goes, nor through the key pair's text temporaries: the record is written with a zero secret
  // of the same length, copied into the wiping holder, whose placeholder text (the record's last
  // string) is then overwritten in place. Base64url needs no escaping, so both texts have one length.
  const auto& secret = membership->operation_signer.value.secret.bytes;
  LocalRecord scrubbed = record;
  auto& zero = scrubbed.detail.transaction_membership->operation_signer.value.secret.bytes;
  // The fill must come before write_record: the copy still holds the real secret up to here. The
  // length is left alone because the placeholder and the real text have to be equally long.
  std::fill(zero.begin(), zero.end(), 0);
  json::Writer w;
  write_record(w, scrubbed);
  const std::string out = w.take();
  // The secret follows a colon in the key pair's text and is closed by the string's quote;
  // including both keeps the match on a whole secret. For 3 secret bytes the search text is :AAAA
  // and a quote, 6 characters, against 4 for the encoded secret, hence the + 2 below.
  const std::string placeholder = ":" + encode_base64url(Bytes(secret.size(), 0)) + "\"";
  const auto at = out.rfind(placeholder);
  std::string text = encode_base64url(ByteView(secret.data(), secret.size()));
  // If the placeholder is not found or the lengths differ, overwriting would spoil the row, so the
  // encoded secret is wiped and the record is written the plain way, still returned in a wiping
  // holder.
  if (at == std::string::npos || text.size() + 2 != placeholder.size()) {
    secure_wipe(text.data(), text.size());
    json::Writer plain;
    write_record(plain, record);
    return plain.take_secret();
  }
  SecretBytes row(out.size());
  std::copy(out.begin(), out.end(), row.data());
  // Skips the colon: with the match at 200 the secret's text starts at 201, and the closing quote
  // after it stays.
  std::copy(text.begin(), text.end(), row.data() + at + 1);
  secure_wipe(text.data(), text.size());
  return SecretString(std::move(row));
}

SecretString write_record_document(const RemoteRecord& record) {
  json::Writer w;
  write_record(w, record);
  return w.take_secret();
}

Result<LocalRecord, json::JsonError> read_local_record_document(std::string_view text) {
  return read_record<LocalRecordDetail>(text);
}

Result<RemoteRecord, json::JsonError> read_remote_record_document(std::string_view text) {
  return read_record<RemoteRecordDetail>(text);
}

// A missing value is written as null, which LoadAction::load refuses when it comes back as a row.
std::string write_record_data_document(const RecordData& data) {
  json::Writer w;
  w.begin_object();
  w.key("signed_value_data");
  if (data.signed_value_data) write_json(w, *data.signed_value_data);
  else w.null();
  w.end_object();
  return w.take();
}

Result<RecordData, json::JsonError> read_record_data_document(std::string_view text) {
  return json::read_document<RecordData>(text, [](json::Reader& r) {
    static constexpr Field kFields[] = {{"signed_value_data"}};
    RecordData v;
    json::read_record(r, "struct RecordData", kFields, [&](std::size_t) { read_json(r, v.signed_value_data); });
    return v;
  });
}

}  // namespace brisel
