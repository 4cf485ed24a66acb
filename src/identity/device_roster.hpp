#pragma once
// The signed device roster: the one authoritative list of an identity's devices, signed by the
// root key. Checks answer true (valid), false (invalid) or an error (malformed key or signature
// text, encoder failure, clock before the epoch).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "src/records/identity.hpp"

namespace zantle {

inline constexpr std::size_t kMaxRosterDevices = 32;
inline constexpr std::uint64_t kRosterFutureSkewSeconds = 60;
inline constexpr std::uint64_t kRosterFreshSeconds = 600;

brisel::Result<brisel::Bytes, std::string> device_roster_signing_bytes(const DeviceRosterBody& body);
// Signs a version-3 roster at the current time; entries are put in device-ID order first.
brisel::Result<SignedDeviceRoster, std::string> sign_device_roster(std::string_view identity_keypair_text,
                                                                   DeviceRosterBody body);
brisel::Result<bool, std::string> verify_signed_device_roster(std::string_view identity_id,
                                                              const SignedDeviceRoster& roster);
// How many times a roster's signatures were checked in full (the rest were found among the rosters
// already verified).
std::uint64_t device_roster_full_checks();
// Whether the roster holds an entry for `device_id` that is not revoked (no signature checked).
bool roster_lists_active_device(const SignedDeviceRoster& roster, std::string_view device_id);
brisel::Result<bool, std::string> roster_lists_active_credential(std::string_view identity_id,
                                                                 const SignedDeviceRoster& roster,
                                                                 const DeviceCredential& credential);
// Valid, version 3 and signed at most 600 s ago.
brisel::Result<void, std::string> require_fresh_device_roster(std::string_view identity_id,
                                                              const SignedDeviceRoster& roster);
// Valid and version 3.
brisel::Result<void, std::string> require_messaging_roster(std::string_view identity_id,
                                                           const SignedDeviceRoster& roster);

}  // namespace zantle
