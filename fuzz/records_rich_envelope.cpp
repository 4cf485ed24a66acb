// libFuzzer over the received rich-envelope path: whatever `decode_rich_envelope` accepts must be
// exactly the canonical encoding of what it decoded; whatever the plain reader accepts must write
// back to a text that reads to the same envelope.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/records/rich_checks.hpp"

namespace fuzz_records_rich_envelope {

namespace {
// The fuzzer explores shapes, not signatures: every credential counts as valid.
const zantle::CredentialVerifier kAccept = [](const zantle::DeviceCredential&, std::string_view) -> brisel::Result<bool, std::string> {
  return true;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = zantle::decode_rich_envelope(text, kAccept)) {
    auto again = zantle::encode_rich_envelope(*env, kAccept);
    if (!again || again->view() != text) __builtin_trap();
  }
  if (auto env = zantle::read_rich_envelope(text)) {
    auto written = zantle::records::encode_record_compact(*env);
    if (written) {
      auto reread = zantle::read_rich_envelope(written->view());
      if (!reread || !(*reread == *env)) __builtin_trap();
    }
  }
  return 0;
}

}  // namespace fuzz_records_rich_envelope
