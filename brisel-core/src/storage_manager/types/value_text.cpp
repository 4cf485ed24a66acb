/*
 * Builds the log and debug texts of subkey sets and stored values. The signed value's form nests
 * the encrypted value's and passes its alt flag down, so both levels share one layout. The
 * one-line display is built apart from these and is the form that prints sizes.
 */
#include "brisel-core/src/storage_manager/types/value_text.hpp"

#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

std::string debug_form(const ValueSubkeyRangeSet& v) {
  std::vector<std::string> items;
  // A range whose ends are equal prints as the bare number, so 7 to 7 gives "7" while 0 to 5 gives
  // "0..=5".
  for (const auto& [a, b] : v.ranges()) items.push_back(a == b ? std::to_string(a) : fmt::format("{}..={}", a, b));
  return debug_list(items);
}

std::string debug_form(const EncryptedValueData& v, bool alt) {
  const auto nonce = v.nonce();
  return DebugStruct("EncryptedValueData", alt)
      .field("seq", std::to_string(v.seq()))
      .field("data", hex_string_truncated(v.data(), true, 64))
      .field("writer", debug_form(v.writer()))
      .field("nonce", debug_option(nonce ? std::optional<std::string>(debug_form(Nonce(*nonce))) : std::nullopt))
      .finish();
}

std::string debug_form(const SignedValueData& v, bool alt) {
  return DebugStruct("SignedValueData", alt)
      .field("value_data", debug_form(v.value_data, alt))
      .field("signature", debug_form(v.signature))
      .finish();
}

std::string debug_form(const SignedValueDescriptor& v, bool alt) {
  return DebugStruct("SignedValueDescriptor", alt)
      .field("owner", debug_form(v.owner))
      .field("schema_data", debug_byte_string(v.schema_data))
      .field("signature", debug_form(v.signature))
      .finish();
}

std::string encrypted_value_data_display(const EncryptedValueData& v) {
  const ValueSeqNum seq = v.seq();
  const std::size_t stored = v.message_bytes().size();
  // The len label carries data_size(), while the data_size label carries the length of the whole
  // message bytes. With 100 message bytes the text ends in "data_size=100, total_size=172".
  return fmt::format("{{len={}, seq={}, writer={}, data_size={}, total_size={}}}", v.data_size(),
                     seq == kInvalidValueSeqNum ? std::string("-") : std::to_string(seq), typed_key_display(v.writer()),
                     stored, stored + 72);
}

}  // namespace brisel
