// Pasted or scanned pairing texts, fed one after another into one transfer state: every text is
// read as a whole payload, a frame, or refused, without crashing; a completed payload is within
// its limit, and the state is empty after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/pairing_transfer/pairing_frames.hpp"

namespace fuzz_pairing_transfer_frames {

// Inputs are split at newlines, each line one scan; the state carries over between them.
int run(const std::uint8_t* data, std::size_t size) {
  zantle::PairingTransferState state;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto r = zantle::receive_pairing_text(state, line);
    if (!r) continue;
    if (auto* c = std::get_if<zantle::PairingComplete>(&r.value())) {
      if (c->payload.empty() || c->payload.size() > zantle::kMaxPairingPayloadBytes) std::abort();
      if (state.transfer_id || !state.frames.empty()) std::abort();
    } else if (state.frames.size() > zantle::kMaxPairingFrames) {
      std::abort();
    }
  }
  return 0;
}

}  // namespace fuzz_pairing_transfer_frames

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_pairing_transfer_frames::run(data, size);
}
