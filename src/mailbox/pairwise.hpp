#pragma once
// The two records every ordered device pair shares (a mailbox and a key-package record), derived
// on each device from what it already holds: both signed credentials and rosters and the X25519
// device keys. The owner device writes messages, the index and key packages; the member device
// writes acknowledgements and claims.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/conversations/device_pair.hpp"
#include "src/mailbox/limits.hpp"
#include "src/records/identity.hpp"

namespace brisel {
class BriselAPI;
}

namespace zantle::mailbox {

template <class T>
using TextResult = brisel::Result<T, std::string>;

// The roster checks of the identity layer that the pair's derivation needs. Each passes its
// error text through unchanged.
struct RosterChecks {
  // Valid and usable for messaging.
  std::function<TextResult<void>(std::string_view identity_id, const SignedDeviceRoster&)> require_messaging_roster;
  // The same, and signed recently.
  std::function<TextResult<void>(std::string_view identity_id, const SignedDeviceRoster&)> require_fresh_device_roster;
  // True when the root signature verifies.
  std::function<TextResult<bool>(std::string_view identity_id, const SignedDeviceRoster&)> verify_signed_device_roster;
};

// The identity layer's roster checks.
RosterChecks identity_roster_checks();

struct PairwiseRecords {
  std::string owner_device_id;
  std::string member_device_id;
  brisel::DHTSchema mailbox_schema;
  brisel::DHTSchema key_package_schema;
  brisel::RecordKey mailbox_key;
  brisel::RecordKey key_package_key;
  brisel::KeyPair local_keypair;
  // Encryption key of both records.
  brisel::SecretBytes locator_key;
  // Seals every value inside both records.
  brisel::SecretBytes packet_key;
  // The local key pair when this device owns the pair.
  std::optional<brisel::KeyPair> writer;
};

// One line; keys and the record keys' encryption key are never shown.
std::string debug_form(const PairwiseRecords& records);

// Subkey maps; a slot beyond its range has no subkey.
std::optional<std::uint32_t> message_slot_subkey(std::uint32_t slot);
std::optional<std::uint32_t> ack_slot_subkey(std::uint32_t message_slot);
std::optional<std::uint32_t> package_slot_subkey(std::uint32_t slot);
std::optional<std::uint32_t> claim_slot_subkey(std::uint32_t package_slot);

// (locator key, packet key) of an ordered pair; the owner derives from its private key and the
// member's public key, the member the other way round.
TextResult<std::pair<brisel::SecretBytes, brisel::SecretBytes>> derive_pairwise_mailbox_keys(
    std::string_view local_private_key, std::string_view peer_public_key, std::string_view owner_identity_id,
    std::string_view owner_device_id, std::string_view member_device_id);

TextResult<void> check_mailbox_devices(const DevicePairContext& context, bool create, const RosterChecks& checks);

boost::asio::awaitable<TextResult<PairwiseRecords>> derive_pairwise_records(brisel::BriselAPI api,
                                                                            DevicePairContext context, bool as_owner,
                                                                            RosterChecks checks);

TextResult<void> require_device_roster(bool fresh, std::string_view identity_id, const SignedDeviceRoster& roster,
                                       const RosterChecks& checks);

// The display text of a framework error with every text form of `key` cut out: record keys'
// text forms end in their encryption key, and framework errors may quote them.
std::string api_error_text(const brisel::BriselAPIError& error, const brisel::SecretBytes& key);
std::string strip_key_text(std::string text, const brisel::SecretBytes& key);

}  // namespace zantle::mailbox
