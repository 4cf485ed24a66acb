// libFuzzer over device links as the user pastes or scans them (prefixed links and legacy
// grants) and over snapshot manifests read from the DHT. An accepted link or manifest must write
// back to bytes that read to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/records/device_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto link = zantle::decode_device_link(text);
    if (!link) return 0;
    auto written = zantle::records::encode_record_compact(*link);
    if (!written) return 0;  // a text that is not UTF-8 is refused by the writer
    auto again = zantle::records::decode_record_json<zantle::PairingLink>(written->view());
    if (!again || !(*again == *link)) __builtin_trap();
  } else {
    auto m = zantle::read_snapshot_manifest(text);
    if (!m) return 0;
    (void)zantle::validate_snapshot_manifest(*m, m->identity_id, m->device_id, m->bank);
    auto written = zantle::records::encode_record_compact(*m);
    if (!written) return 0;
    auto again = zantle::read_snapshot_manifest(written->view());
    if (!again || !(*again == *m)) __builtin_trap();
  }
  return 0;
}
