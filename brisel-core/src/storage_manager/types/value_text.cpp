#include "brisel-core/src/storage_manager/types/value_text.hpp"

#include <vector>

#include <fmt/format.h>

#include "brisel-core/src/types/debug_form.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

std::string debug_form(const ValueSubkeyRangeSet& v) {
  std::vector<std::string> items;
  for (const auto& [a, b] : v.ranges()) items.push_back(a == b ? std::to_string(a) : fmt::format("{}..={}", a, b));
  return debug_list(items);
}

std::string encrypted_value_data_display(const EncryptedValueData& v) {
  const ValueSeqNum seq = v.seq();
  const std::size_t stored = v.message_bytes().size();
  return fmt::format("{{len={}, seq={}, writer={}, data_size={}, total_size={}}}", v.data_size(),
                     seq == kInvalidValueSeqNum ? std::string("-") : std::to_string(seq), typed_key_display(v.writer()),
                     stored, stored + 72);
}

}  // namespace brisel
