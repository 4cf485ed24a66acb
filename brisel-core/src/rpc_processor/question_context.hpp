#pragma once
// What a DHT question stores with its waiting entry, so that the answer can be held to what was
// asked; and the validation of an inbound operation by kind.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brisel-core/src/types/dht/value_subkey_range_set.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/rpc_processor/coders/operations/operation.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-core/src/storage_manager/types/signed_value_data.hpp"

namespace brisel {

// The descriptor the asking node already holds (HaveDescriptor), or none (WantDescriptor).
using DescriptorMode = std::optional<SignedValueDescriptor>;

struct ValidateGetValueContext {
  OpaqueRecordKey opaque_record_key;
  DescriptorMode descriptor_mode;
  ValueSubkey subkey = 0;
};
struct ValidateSetValueContext {
  OpaqueRecordKey opaque_record_key;
  SignedValueDescriptor descriptor;
  ValueSubkey subkey = 0;
};
struct ValidateInspectValueContext {
  OpaqueRecordKey opaque_record_key;
  DescriptorMode descriptor_mode;
  ValueSubkeyRangeSet subkeys;
};
struct ValidateTransactBeginContext {
  OpaqueRecordKey opaque_record_key;
  DescriptorMode descriptor_mode;
};
struct ValidateTransactCommandContext {
  OpaqueRecordKey opaque_record_key;
  // The record's, shared: it is never changed, and a command asks every node of the record.
  std::shared_ptr<const SignedValueDescriptor> descriptor;
  DHTTransactCommand command = DHTTransactCommand::End;
  std::optional<ValueSubkey> opt_subkey;
  std::shared_ptr<const SignedValueData> opt_value;
};

struct QuestionContext {
  std::variant<ValidateGetValueContext, ValidateSetValueContext, ValidateInspectValueContext,
               ValidateTransactBeginContext, ValidateTransactCommandContext>
      value;
};

// Printable forms, each field in its own form; a descriptor mode prints "WantDescriptor" or
// "HaveDescriptor(<descriptor>)".
std::string debug_form(const ValidateGetValueContext& v, bool alternate = false);
std::string debug_form(const ValidateSetValueContext& v, bool alternate = false);
std::string debug_form(const ValidateInspectValueContext& v, bool alternate = false);
std::string debug_form(const ValidateTransactBeginContext& v, bool alternate = false);
// The command prints second, by its name.
std::string debug_form(const ValidateTransactCommandContext& v, bool alternate = false);

// Descriptors are the same when owner and schema data are; signatures take no part.
bool same_descriptor(const SignedValueDescriptor& a, const SignedValueDescriptor& b);

}  // namespace brisel
