#pragma once
// A record's signed descriptor and a signed subkey value: what the record store keeps and what
// travels in value operations.
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

struct SignedValueDescriptor {
  PublicKey owner;
  Bytes schema_data;
  Signature signature;
  friend bool operator==(const SignedValueDescriptor&, const SignedValueDescriptor&) = default;
};

struct SignedValueData {
  EncryptedValueData value_data;
  Signature signature;
  friend bool operator==(const SignedValueData&, const SignedValueData&) = default;
};

}  // namespace brisel
