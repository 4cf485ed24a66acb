#pragma once
// Binding the store's messaging state to the identity and device in use: the owner is recorded on
// first use, a replaced owner's messaging state is retired, queued messages of another owner are
// dropped, and state whose owner cannot be told for certain is refused with nothing changed.
#include <string_view>

#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

inline constexpr std::int64_t kMaxQueuedMessages = 512;

// True when another owner's messaging state was retired or its queued messages removed.
StoreResult<bool> reconcile_messaging_owner(SecureStore& store, std::string_view identity_id,
                                            std::string_view device_id);

// The identity and device recorded in the saved MLS provider snapshot, when there is one.
struct ProviderOwner {
  std::string identity_id;
  std::string device_id;
};
StoreResult<std::optional<ProviderOwner>> read_provider_owner(SecureStore& store);

}  // namespace zantle::secure_store
