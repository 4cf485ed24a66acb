// libFuzzer over the pasted pairing records: invitation, request and grant. The first byte picks
// the reader; what a reader accepts must write back to bytes that read to the same record and
// write again identically (signed bodies never change on a round trip).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/records/pairing.hpp"

namespace fuzz_records_pairing {

namespace {
template <class T, class Read>
void check(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) return;
  auto written = zantle::records::encode_record_compact(*first);
  if (!written) return;  // a text that is not UTF-8 is refused by the writer
  auto second = read(written->view());
  if (!second || !(*second == *first)) __builtin_trap();
  auto again = zantle::records::encode_record_compact(*second);
  if (!again || again->view() != written->view()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check<zantle::PairingInvitation>(text, zantle::deserialize_pairing_invitation); break;
    case 1: check<zantle::PairingRequest>(text, zantle::deserialize_pairing_request); break;
    default: check<zantle::PairingGrant>(text, zantle::deserialize_pairing_grant); break;
  }
  return 0;
}

}  // namespace fuzz_records_pairing
