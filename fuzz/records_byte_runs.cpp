// libFuzzer over the byte-run reading of record documents: whatever the text, reading it with its
// byte lists taken out first must give what reading it token by token gives (the same record, or
// the same refusal at the same place). The first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/records/delivery.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/record_json.hpp"
#include "src/records/recovery.hpp"

namespace fuzz_records_byte_runs {

namespace {
using namespace zantle::records;

template <class T>
std::string outcome(const brisel::Result<T, JsonError>& r) {
  if (!r) return "refused: " + r.error().to_string();
  auto e = encode_record_compact(*r);
  return e ? e->str() : "unwritable: " + e.error();
}

template <class T>
void check(std::string_view text) {
  ReaderLimits limits;
  limits.max_input = DecodeLimits{}.max_input;
  if (outcome(decode_record_json<T>(text)) != outcome(detail::decode_tokens<T>(text, limits, nullptr)))
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check<zantle::RecoveryEnvelope>(text); break;
    case 1: check<zantle::PersistentMlsState>(text); break;
    case 2: check<zantle::StoredMlsState>(text); break;
    default: check<zantle::StoredKeyPackage>(text); break;
  }
  return 0;
}

}  // namespace fuzz_records_byte_runs
