#pragma once
// Digests of the state an operation or a queued message was based on, so the UI thread can tell
// later whether that state is still the same; and the ordering of text pairs.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "src/records/contacts.hpp"
#include "src/records/recovery.hpp"
#include "src/root_operations/root_operation_worker.hpp"

namespace zantle {

// SHA-256 over the book's compact JSON, its read-only mark, the legacy root key text and the
// legacy sync state's compact JSON ("null" without one). Every intermediate text is wiped.
brisel::Result<std::array<std::uint8_t, 32>, std::string> root_operation_context_digest(const AddressBook& book);

// Unpadded base64url of the SHA-256 of [identity ID, device ID, contact's address, local
// credential or null, the credential of the contact's messaging target or null].
std::string contact_context_digest(const AddressBook& book, const SavedContact& contact);

// What the window knows when it judges a root operation's commit or result.
struct RootOperationWindowState {
  const AddressBook* book = nullptr;
  std::uint64_t pairing_generation = 0;
  std::uint64_t network_generation = 0;
  bool attached = false;
};
// Whether an operation started from `header` still fits the window: the same context digest, and
// per reply kind the same pairing state, an attached node of the same network generation, or a
// fresh own roster.
bool root_operation_still_applies(const RootOperationWindowState& window, const std::array<std::uint8_t, 32>& digest,
                                  std::uint64_t pairing_generation, std::uint64_t network_generation,
                                  std::uint8_t reply_kind);

// The next entry from `from` that is not revoked and names `device_id`; `end` when there is none.
std::vector<DeviceRosterEntry>::const_iterator find_active_roster_entry(std::vector<DeviceRosterEntry>::const_iterator from,
                                                                        std::vector<DeviceRosterEntry>::const_iterator end,
                                                                        std::string_view device_id);

// Captures the live book's context digest and starts the operation with it over `copy`; when the
// capture fails, the copy and the operation are dropped (their secrets wipe themselves) and the
// capture's text is returned.
brisel::Result<void, std::string> start_root_operation_with_context(RootOperationController& controller,
                                                                    const AddressBook& live, AddressBook copy,
                                                                    RootOperationBody operation,
                                                                    std::uint64_t pairing_generation,
                                                                    std::uint64_t network_generation,
                                                                    std::uint8_t reply_kind);

// Zeroes and empties what a recovered record holds of the identity: its identifier and key texts, its
// profile texts and each contact's name, phone, email and address. Called before the record goes.
void wipe_recovered_identity(RecoveryPayload& recovered);

// A recovered record, shared between the worker and the UI thread, wiped when the last holder drops it.
std::shared_ptr<RecoveryPayload> share_recovered_identity(RecoveryPayload recovered);

// First texts bytewise (a prefix first), then the second texts.
bool text_pair_less(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b);

}  // namespace zantle
