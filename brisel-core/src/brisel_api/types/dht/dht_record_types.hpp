#pragma once
// The values that the routing context's DHT operations take and return.
#include <cstdint>
#include <optional>
#include <string>

#include "brisel-core/src/brisel_api/types/dht/dht_schema.hpp"
#include "brisel-core/src/brisel_api/types/record_key.hpp"
#include "brisel-core/src/crypto/typed_keys.hpp"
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
// key, a descriptor without its owner secret, value bytes cut to their first 64.
std::string debug_string(const DHTSchema& schema);
std::string debug_string(const DHTRecordDescriptor& descriptor);
std::string debug_string(const ValueData& value);
std::string debug_string(const SetDHTValueOptions& options);
std::string debug_string(const RecordKey& key);

}  // namespace brisel
