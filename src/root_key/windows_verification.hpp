#pragma once
// Verification of the user before any use of the root key: the foreground check, then one
// consent request on a short thread of its own, mapped to the messages the window shows. Success
// is the only way to obtain a RootKeyAuthorization.
#include <chrono>
#include <string>

#include "brisel-tools/src/result.hpp"
#include "platform/src/user_verification.hpp"
#include "src/identity/root_key_authorization.hpp"

namespace zantle {

inline constexpr std::chrono::seconds kVerificationLimit{120};
inline constexpr const char* kVerificationPrompt =
    "Authorize this Zantle identity-signing operation. Continue only if you initiated it.";

// One request to the verifier; success or the message for the user.
brisel::Result<void, std::string> run_user_consent_verification(platform::UserConsentVerifier& verifier);

// The foreground check, then run_user_consent_verification on a thread named
// "zantle-root-authorization" that this call waits for. `verifier` null: the platform's.
// Success hands back the authorization value itself, so that the root-key operations can only
// be called with proof that a verification took place.
brisel::Result<RootKeyAuthorization, std::string> verify_windows_user(
    platform::UserConsentVerifier* verifier = nullptr);

}  // namespace zantle
