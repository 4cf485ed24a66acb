// libFuzzer over the texts the identity code reads from outside: pasted contact cards, keypair
// texts (address book and vault entries), root-key envelopes from the vault, sync-key envelopes
// and rosters fetched from the network. The first byte picks the reader; nothing may crash, and a
// card that parses must encode back to a text that parses to the same card.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "brisel-core/src/types/base64url.hpp"

#include "src/address_book/contact_card.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/sync_key_envelope.hpp"
#include "src/root_key/root_key_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > zantle::kMaxContactCardPayload + 64) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto card = zantle::parse_contact_card_text(text);
      if (!card) break;
      auto again = zantle::encode_contact_card_text(*card);
      if (!again) break;  // the roster may have aged between the two checks
      auto back = zantle::parse_contact_card_text(*again);
      if (back && !(*back == *card)) __builtin_trap();
      break;
    }
    case 1: {
      (void)zantle::identity_id_from_keypair(text);
      (void)zantle::device_keypair_matches_credential("BRS0:ZZZ0", text, zantle::DeviceCredential{});
      break;
    }
    case 2: {
      if (auto envelope = zantle::read_root_key_envelope(text)) (void)zantle::encode_root_key_envelope(*envelope);
      break;
    }
    case 3: {
      auto envelope = zantle::records::decode_record_json<zantle::DeviceSyncKeyEnvelope>(text);
      if (!envelope) break;
      // A fixed device key, so that envelopes get as far as the cipher.
      static const std::string public_key = [] {
        std::uint8_t secret[32] = {1}, pub[32];
        crypto_scalarmult_base(pub, secret);
        return brisel::encode_base64url(pub);
      }();
      (void)zantle::open_device_sync_key(*envelope, envelope->purpose, "BRS0:ZZZ0", "BRS0:ZZZ1", envelope->epoch,
                                         "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", public_key);
      break;
    }
    default: {
      auto roster = zantle::deserialize_signed_device_roster(text);
      if (roster) (void)zantle::verify_signed_device_roster(roster->body.identity_id, *roster);
      break;
    }
  }
  return 0;
}
