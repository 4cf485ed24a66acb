#pragma once
// Which device of a contact a one-to-one send goes to, and whether the local and the peer side are
// in a signed, current, usable state for it; whether a contact's pair has an active MLS session;
// the bounded fan-out over a contact's devices; the internal route to another device of the own
// identity; and the key that seals this device's packets for a pair. Pure checks and copies.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/conversations/device_pair.hpp"
#include "src/records/contacts.hpp"
#include "src/secure_store/store.hpp"

namespace zantle {

template <class T>
using TargetResult = brisel::Result<T, std::string>;

// The own-device route's contact id: only the top bit of the 32-bit id, which reads as the
// smallest value of the signed id. Ordinary contacts never reach it; ids from outside below 1 are
// refused before any lookup.
inline constexpr std::int32_t kOwnDeviceRouteId = std::numeric_limits<std::int32_t>::min();
inline constexpr std::size_t kMaxFanoutDevices = 32;

struct MessagingTarget {
  DevicePairContext pair;
  DeviceCredential peer_device;
};

// The stored contact with this contact's id, when it is verified for the local identity.
const SavedContact* find_verified_contact(const AddressBook& book, const SavedContact& contact);

TargetResult<MessagingTarget> messaging_target_for_contact(const AddressBook& book, const SavedContact& contact);
TargetResult<MessagingTarget> messaging_target_for_device(const AddressBook& book, const SavedContact& contact,
                                                          std::string_view device_id);
// Never fails: every doubt answers false. Without a store always false.
bool contact_has_active_session(const AddressBook& book, const SavedContact& contact,
                                secure_store::SecureStore* store);
// While one is alive on a thread, contact_has_active_session answers each saved contact of a book
// (one of `book.contacts` itself, not a copy) once for a store: a window refresh asks it of every
// contact for the contact rows and again for the chat rows, and writes nothing in between. Only a
// caller that neither writes the store nor changes the book while it holds one may make one. An
// inner scope leaves the outer one's answers in place.
class ActiveSessionScope {
 public:
  ActiveSessionScope();
  ~ActiveSessionScope();
  ActiveSessionScope(const ActiveSessionScope&) = delete;
  ActiveSessionScope& operator=(const ActiveSessionScope&) = delete;

 private:
  bool outer_ = false;
};
// How many times contact_has_active_session worked its answer out (not given by a scope), since start.
std::uint64_t active_session_tests();
TargetResult<std::vector<SavedContact>> contact_fanout_devices(const AddressBook& book, const SavedContact& contact);
TargetResult<SavedContact> device_scoped_contact(const AddressBook& book, const SavedContact& contact,
                                                 std::string_view device_id);
bool is_own_device_route(const AddressBook& book, const SavedContact& contact);
TargetResult<DeviceCredential> own_history_route_device(const AddressBook& book, const SavedContact& contact);
// The 32-byte packet key for packets from this device to the pair's peer device.
TargetResult<brisel::SecretBytes> outgoing_packet_key(const DevicePairContext& pair);
// The key of packets the pair's peer device seals for this device.
TargetResult<brisel::SecretBytes> incoming_packet_key(const DevicePairContext& pair);

// The unsaved contact that addresses another active device of the own identity.
TargetResult<SavedContact> own_device_route_contact(const AddressBook& book, std::string_view linked_device_id);

}  // namespace zantle
