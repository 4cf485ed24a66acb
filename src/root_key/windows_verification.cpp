/*
 * Obtains the user's consent and turns it into a RootKeyAuthorization. verify_windows_user checks
 * the foreground window, then lets a worker thread put the request to the verifier through
 * run_user_consent_verification. The worker leaves its outcome in a local of the caller, which
 * reads it only after the join. A failure at any stage returns its own message, and the
 * authorization is constructed only once the last check has passed.
 */
#include "src/root_key/windows_verification.hpp"

#include <pthread.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zantle {

struct RootKeyAuthorizationIssuer {
  static RootKeyAuthorization issue() { return RootKeyAuthorization(); }
};

brisel::Result<void, std::string> run_user_consent_verification(platform::UserConsentVerifier& verifier) {
  // The answer has three layers: an error if the request failed, an empty optional if the limit
  // ran out, and otherwise a raw result code.
  auto result = verifier.request(kVerificationPrompt, kVerificationLimit);
  if (!result) return brisel::Err(fmt::format("Windows verification failed: {}", result.error()));
  if (!*result)
    return brisel::Err(std::string(
        "Windows verification timed out. Try again and approve the Windows Security prompt within two minutes."));
  using platform::ConsentResult;
  // The code is cast without a range check, so a value that matches no case falls out of the
  // switch to the general refusal below.
  switch (static_cast<ConsentResult>(**result)) {
    case ConsentResult::Verified: return {};
    case ConsentResult::DeviceNotPresent:
      return brisel::Err(std::string("No Windows verification device is available."));
    case ConsentResult::NotConfiguredForUser:
      return brisel::Err(std::string("Set up Windows Hello or a Windows sign-in PIN before signing with this identity."));
    case ConsentResult::DisabledByPolicy: return brisel::Err(std::string("Windows verification is disabled by policy."));
    case ConsentResult::DeviceBusy: return brisel::Err(std::string("The Windows verification device is busy."));
    case ConsentResult::RetriesExhausted:
      return brisel::Err(std::string("Windows verification locked after too many failed attempts."));
    case ConsentResult::Canceled: return brisel::Err(std::string("Identity signing was canceled."));
  }
  // Any value the verifier may add later.
  return brisel::Err(std::string("Windows could not verify this identity-signing operation."));
}

brisel::Result<RootKeyAuthorization, std::string> verify_windows_user(platform::UserConsentVerifier* verifier) {
  const auto ours = platform::foreground_window_is_ours();
  if (!ours) return brisel::Err(std::string("Zantle could not identify its active window for Windows verification."));
  if (!*ours) return brisel::Err(std::string("Bring the Zantle window to the foreground before authorizing identity use."));
  // Keeps a verifier made here alive until the function returns, which is after the worker that
  // uses it has been joined.
  std::unique_ptr<platform::UserConsentVerifier> owned;
  if (!verifier) {
    owned = platform::make_platform_verifier();
    verifier = owned.get();
  }
  std::optional<brisel::Result<void, std::string>> outcome;
  try {
    std::thread worker([&] {
      ::pthread_setname_np(::pthread_self(), "zantle-root-aut");  // 15 characters at most on Linux
      // An exception leaving a thread function would end the process, so it is caught here and
      // reported to the caller as an empty outcome.
      try {
        outcome = run_user_consent_verification(*verifier);
      } catch (...) {
        outcome.reset();
      }
    });
    // The worker captures this frame's locals by reference, so the function must not go on before
    // it ends.
    worker.join();
  } catch (const std::system_error& e) {
    return brisel::Err(fmt::format("Could not start Windows verification: {}", e.what()));
  }
  if (!outcome) return brisel::Err(std::string("Windows verification ended unexpectedly."));
  if (!*outcome) return brisel::Err(outcome->error());
  return RootKeyAuthorizationIssuer::issue();
}

}  // namespace zantle
