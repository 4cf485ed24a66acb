#pragma once
// Sizes of the two pairwise records and the largest value one of their subkeys can hold.
//
// The value formats allow up to 32768 bytes, but every storing node caps one subkey at
// 1048576 bytes spread evenly over all the subkeys of the record's schema (and never above
// 32768). A value over that cap is refused by every peer, so it must be refused here, before
// it is sealed or queued, rather than fail on every retry of the send.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zantle::mailbox {

// Mailbox record: message slots 0..63 and the active-slot index at 64 are the owner's, the 64
// acknowledgement slots (65 + s) the member's.
inline constexpr std::uint16_t kMailboxMessageSlots = 64;
inline constexpr std::uint16_t kMailboxOwnerSubkeys = kMailboxMessageSlots + 1;
inline constexpr std::uint16_t kMailboxMemberSubkeys = kMailboxMessageSlots;
inline constexpr std::uint32_t kMailboxIndexSubkey = kMailboxMessageSlots;

// A poll reads its listed slots in groups of this many, one group after another, and an
// acknowledgement lookup its slots likewise: never more reads of one job in flight, so one node's
// polls send each node holding the record (and each of its answers' first hops) no more at once.
inline constexpr std::size_t kSlotsReadTogether = 4;

// Key-package record: package slots 0..31 are the owner's, their claims (32 + s) the member's.
inline constexpr std::uint16_t kKeyPackageSlots = 32;
inline constexpr std::uint16_t kKeyPackageOwnerSubkeys = kKeyPackageSlots;
inline constexpr std::uint16_t kKeyPackageMemberSubkeys = kKeyPackageSlots;

// The largest value any subkey may hold, and the total of one record.
inline constexpr std::size_t kMaxSubkeyValueBytes = 32768;
inline constexpr std::size_t kMaxRecordValueBytes = 1048576;

// The per-subkey cap a storing node applies to a record of `subkey_count` subkeys.
constexpr std::size_t subkey_value_limit(std::uint64_t subkey_count) {
  if (subkey_count == 0) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxSubkeyValueBytes, kMaxRecordValueBytes / subkey_count));
}

inline constexpr std::size_t max_mailbox_value_bytes =
    subkey_value_limit(std::uint64_t{kMailboxOwnerSubkeys} + kMailboxMemberSubkeys);
inline constexpr std::size_t max_key_package_value_bytes =
    subkey_value_limit(std::uint64_t{kKeyPackageOwnerSubkeys} + kKeyPackageMemberSubkeys);

static_assert(max_mailbox_value_bytes == 8128);
static_assert(max_key_package_value_bytes == 16384);

}  // namespace zantle::mailbox
