#pragma once
// The bytes a writer signs for a subkey value. The signature covers the record's owner and the
// subkey number besides the value, so a signed value cannot move to another owner's record or to
// another subkey (it still verifies in another record of the same owner and subkey).
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"
#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

// A value without a nonce: the owner's kind (only when it is not BRS0), the owner key, the subkey
// and the sequence number (u32 little-endian, all bits set when absent), then the data.
Bytes value_signature_payload_plain(const EncryptedValueData& value, const PublicKey& owner, ValueSubkey subkey);
// A value with a nonce: the stored value bytes with their length in front (u32 little-endian),
// the owner's kind, the owner key with its length, then the subkey.
Bytes value_signature_payload_encrypted(const EncryptedValueData& value, const PublicKey& owner, ValueSubkey subkey);
// The payload of the layout the value's nonce selects.
Bytes value_signature_payload(const EncryptedValueData& value, const PublicKey& owner, ValueSubkey subkey);

}  // namespace brisel
