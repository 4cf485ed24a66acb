#pragma once
// What the UI thread asks of the backend worker: one command per piece of network work. The
// variant's index is the command's kind; the kind fixes the job class and the operation.
// Key texts and key bytes are secret types: a command dropped unrun (closed queue, refusal)
// wipes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/conversations/device_pair.hpp"
#include "src/mailbox/packets.hpp"
#include "src/records/identity.hpp"
#include "src/records/mls_state.hpp"

namespace zantle {
namespace command {

struct Shutdown {};

// The record material of a roster publication.
struct PublishRoster {
  std::string identity_id;
  // The identity root key pair in its JSON form.
  brisel::SecretString root_keypair;
  // Empty when the identity has no roster record yet.
  brisel::SecretString roster_record_key;
  SignedDeviceRoster roster;
  std::uint64_t revision() const { return roster.body.revision; }
};

struct LookupOwnRoster {
  std::optional<std::uint64_t> recovery_check;
  std::optional<std::uint64_t> approval_check;
  std::optional<std::uint64_t> completion_check;
  std::string identity_id;
  brisel::SecretString roster_record_key;
  bool for_device_sync = false;
  bool has_request_tag() const { return recovery_check || approval_check || completion_check; }
};

struct LookupPeerRoster {
  std::uint64_t request_id = 0;  // the contact's reference
  std::string identity_id;
  brisel::SecretString roster_record_key;
};

struct PublishSnapshot {
  std::string identity_id;
  std::string device_id;
  brisel::SecretString device_keypair;
  DeviceCredential credential;
  SignedDeviceRoster roster;
  brisel::SecretBytes sync_key;
  std::uint64_t sync_epoch = 0;
  std::uint64_t sequence = 0;
  // The sealed snapshot's JSON bytes.
  brisel::Bytes sealed_snapshot;
};

struct RefreshSnapshots {
  std::string identity_id;
  DeviceCredential credential;
  SignedDeviceRoster roster;
  brisel::SecretBytes sync_key;
};

struct SendMailboxPacket {
  DevicePairContext pair;
  brisel::Bytes packet;
  std::uint32_t slot = 0;
  std::uint64_t request_id = 0;
};

struct PollMailbox {
  DevicePairContext pair;
  std::uint64_t request_id = 0;
};

struct PublishMailboxAck {
  DevicePairContext pair;
  mailbox::DeliveryAck ack;
  std::uint16_t slot = 0;
  std::uint64_t request_id = 0;
};

struct CollectMailboxAcks {
  DevicePairContext pair;
  std::vector<std::uint16_t> slots;
  std::uint64_t request_id = 0;
};

struct PublishKeyPackages {
  DevicePairContext pair;
  std::vector<StoredKeyPackage> packages;
  std::uint64_t request_id = 0;
};

struct FetchPeerKeyPackages {
  DevicePairContext pair;
  std::uint64_t request_id = 0;
};

struct ClaimPeerKeyPackage {
  DevicePairContext pair;
  std::uint32_t slot = 0;
  brisel::Bytes expected_package;
  std::uint64_t request_id = 0;
};

struct RefreshKeyPackageClaims {
  DevicePairContext pair;
  std::uint64_t request_id = 0;
};

}  // namespace command

using BackendCommand =
    std::variant<command::Shutdown, command::PublishRoster, command::LookupOwnRoster, command::LookupPeerRoster,
                 command::PublishSnapshot, command::RefreshSnapshots, command::SendMailboxPacket,
                 command::PollMailbox, command::PublishMailboxAck, command::CollectMailboxAcks,
                 command::PublishKeyPackages, command::FetchPeerKeyPackages, command::ClaimPeerKeyPackage,
                 command::RefreshKeyPackageClaims>;

inline constexpr std::size_t kSendMailboxPacketKind = 6;
inline constexpr std::size_t kPublishMailboxAckKind = 8;
static_assert(std::is_same_v<std::variant_alternative_t<kSendMailboxPacketKind, BackendCommand>, command::SendMailboxPacket>);
static_assert(std::is_same_v<std::variant_alternative_t<kPublishMailboxAckKind, BackendCommand>, command::PublishMailboxAck>);

// 0 shutdown; 1 mailbox delivery; 2 publication and own state; 3 fetching from peers.
std::uint8_t backend_job_class(std::size_t kind);
// The operation name of a kind ("" for Shutdown).
std::string_view backend_operation_name(std::size_t kind);
// The pair of a mailbox or key-package command, or none.
const DevicePairContext* command_pair(const BackendCommand& command);

}  // namespace zantle
