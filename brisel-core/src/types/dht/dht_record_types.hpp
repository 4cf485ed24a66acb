#pragma once
// The values that the routing context's DHT operations take and return.
#include <cstdint>
#include <optional>
#include <string>

#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

// What a record is, as opening or creating it reports.
struct DHTRecordDescriptor {
  RecordKey key;
  PublicKey owner;
  std::optional<SecretKey> owner_secret;
  DHTSchema schema;
  friend bool operator==(const DHTRecordDescriptor&, const DHTRecordDescriptor&) = default;
};

// One subkey's value: its sequence number (none when unknown), its bytes and who signed it.
struct ValueData {
  std::optional<std::uint32_t> seq;
  Bytes data;
  PublicKey writer;
  friend bool operator==(const ValueData&, const ValueData&) = default;
};

struct AllowOffline {
  bool value = false;
  friend bool operator==(const AllowOffline&, const AllowOffline&) = default;
};

struct SetDHTValueOptions {
  std::optional<KeyPair> writer;
  std::optional<AllowOffline> allow_offline;
  friend bool operator==(const SetDHTValueOptions&, const SetDHTValueOptions&) = default;
};

// Printable forms for log lines. None shows secret key material: a key pair prints as its public
// key, a descriptor without its owner secret, value bytes cut to their first 64 (seq -1 for none).
std::string debug_form(const DHTSchemaSMPLMember& member, bool alternate = false);
std::string debug_form(const DHTSchemaDFLT& schema, bool alternate = false);
std::string debug_form(const DHTSchemaSMPL& schema, bool alternate = false);
std::string debug_form(const DHTSchema& schema, bool alternate = false);
std::string debug_form(const DHTRecordDescriptor& descriptor, bool alternate = false);
std::string debug_form(const ValueData& value, bool alternate = false);
std::string debug_form(const AllowOffline& value, bool alternate = false);
std::string debug_form(const SetDHTValueOptions& options, bool alternate = false);

}  // namespace brisel
