#pragma once
// The answers of own-roster lookups: a plain answer moves the stored roster forward (saved together
// with the sync key and the new devices' sequence floors, or all put back), a tagged one resumes the
// recovery, pairing finish or approval that waited for it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_events.hpp"
#include "src/records/contacts.hpp"
#include "ui/controller/controller_state.hpp"
#include "ui/controller/reporting_guard.hpp"

namespace zantle::ui {

enum class RosterChange : std::uint8_t { New, Unchanged };

// What the roster update uses of the identity and start-up code.
struct RosterUpdateServices {
  // Whether `fetched` moves the stored roster forward, or why it may not (rollback, conflict, an
  // invalid stored roster).
  std::function<brisel::Result<RosterChange, std::string>(std::string_view identity_id, const SignedDeviceRoster* stored,
                                                          const SignedDeviceRoster& fetched)>
      check_update;
  // This device's sync key opened from the roster; empty when it cannot be.
  std::function<brisel::SecretString(const AddressBook&, const SignedDeviceRoster&)> open_sync_key;
  std::function<brisel::Result<void, std::string>(const AddressBook&)> save;
  // The device sync queued after a fresh roster, with the snapshot refresh; its refusal text.
  std::function<brisel::Result<void, std::string>(AddressBook&, BackendHandle&)> queue_device_sync;
  // The identity and roster panel drawn again from the book.
  std::function<void(window::MainWindowPort&, const AddressBook&, secure_store::SecureStore*)> refresh_identity_view;
  // The continuations of tagged lookups (recovery, finish, approval) and their failures.
  std::function<void(event::OwnRosterLookedUp)> tagged_result;
  std::function<void(event::OwnRosterLookupFailed)> tagged_failure;
};

inline constexpr std::string_view kOtherIdentityRoster = "Ignored a roster response for a different identity.";
inline constexpr std::string_view kRefreshedRosterUndecodable = "The refreshed roster could not be decoded.";

// Applies a fetched roster to the book; the result text or the refusal.
brisel::Result<std::string, std::string> apply_refreshed_roster(std::string_view roster_json, AddressBook& book,
                                                                bool for_device_sync,
                                                                const RosterUpdateServices& services);

void apply_own_roster_result(const ControllerState& state, const WindowRef& ref, const RosterUpdateServices& services,
                             event::OwnRosterLookedUp result);
// A published roster's record key kept when the publication is of the stored revision of this
// identity; any other result is stale and changes nothing.
void apply_roster_publication(const ControllerState& state, const WindowRef& ref,
                              const std::function<brisel::Result<void, std::string>(const AddressBook&)>& save,
                              event::RosterPublished published);

void apply_own_roster_failure(const RosterUpdateServices& services, event::OwnRosterLookupFailed failure);

}  // namespace zantle::ui
