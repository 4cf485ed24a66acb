// Arbitrary bytes into the five openers of the pairwise record values (message packet,
// acknowledgement, active-slot index, sealed key package, key-package claim). The first byte
// picks the opener; selectors 5 and 6 seal the rest as a payload or key package under the fixed
// key first, so the steps after authentication see fuzzed content too.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "src/mailbox/key_package_slots.hpp"
#include "src/mailbox/packets.hpp"

namespace fuzz_mailbox_open {

namespace {

using namespace zantle::mailbox;

const brisel::SecretBytes& fixed_key() {
  static const brisel::SecretBytes key(brisel::Bytes(32, 0x6B));
  return key;
}

std::uint64_t u64_at(brisel::ByteView in, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && at + i < in.size(); ++i) v = (v << 8) | in[at + i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const brisel::ByteView in(data + 1, size - 1);
  const auto& key = fixed_key();
  switch (data[0] % 7) {
    case 0:
      (void)open_message_packet(in, key, u64_at(in, 45));
      break;
    case 1:
      (void)open_ack_packet(in, key);
      break;
    case 2:
      (void)open_mailbox_index(in, key);
      break;
    case 3:
      (void)open_key_package_slot(in, static_cast<std::uint16_t>(in.empty() ? 0 : in[in.size() / 2]), key);
      break;
    case 4:
      (void)open_key_package_claim(in, key);
      break;
    case 5: {
      // Metadata from the first 24 bytes, the rest as payload: a sealed packet opens to itself.
      PacketMetadata m;
      m.sequence = u64_at(in, 0);
      m.created_at_unix = u64_at(in, 8);
      m.expires_at_unix = u64_at(in, 16);
      const brisel::ByteView payload = in.size() > 24 ? in.subspan(24) : brisel::ByteView{};
      auto sealed = seal_message_packet(payload, m, key);
      if (!sealed) break;
      auto opened = open_message_packet(*sealed, key, m.created_at_unix);
      if (!opened || !opened->current() || opened->metadata != m ||
          !std::equal(payload.begin(), payload.end(), opened->payload.begin(), opened->payload.end())) {
        std::abort();
      }
      break;
    }
    case 6: {
      const std::uint16_t slot = static_cast<std::uint16_t>(u64_at(in, 0) & 0x1F);
      auto sealed = seal_key_package_slot(slot, in, key);
      if (!sealed) break;
      auto opened = open_key_package_slot(*sealed, slot, key);
      if (!opened || !std::equal(in.begin(), in.end(), opened->key_package.begin(), opened->key_package.end())) {
        std::abort();
      }
      auto claim = seal_key_package_claim(slot, in, key);
      if (!claim || open_key_package_claim(*claim, key).value().digest != opened->digest) std::abort();
      break;
    }
  }
  return 0;
}

}  // namespace fuzz_mailbox_open
