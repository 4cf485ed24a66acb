#pragma once
// Stand-in for the user-consent verifier (Windows Hello): one blocking request that answers with
// the verifier's result value. Linux has no such verifier: the default answers "device not
// present", never a silent approval. The setting ZANTLE_USER_VERIFICATION may force an outcome for
// development ("approve", "cancel", or a result value); a forced approval is logged as a warning.
//
// The window may register its own verifier (a consent prompt of its own): while the setting is
// unset, requests go to it; with neither, the answer stays "device not present".
//
// The foreground check asks the UI whether our window is active; the UI registers that question.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

enum class ConsentResult : std::uint32_t {
  Verified = 0,
  DeviceNotPresent = 1,
  NotConfiguredForUser = 2,
  DisabledByPolicy = 3,
  DeviceBusy = 4,
  RetriesExhausted = 5,
  Canceled = 6,
};

class UserConsentVerifier {
 public:
  virtual ~UserConsentVerifier() = default;
  // The verifier's result value, or a failure text of the request itself. Blocks for at most
  // `limit`; a request still open then is cancelled and answers nothing (std::nullopt).
  virtual brisel::Result<std::optional<std::uint32_t>, std::string> request(std::string_view message,
                                                                            std::chrono::seconds limit) = 0;
};

// The verifier the setting chooses: the setting's forced outcome, else the registered verifier,
// else "device not present". The choice is made at each request.
std::unique_ptr<UserConsentVerifier> make_platform_verifier();

// Registers the window's verifier (none: unregisters it). A request already under way keeps the
// verifier it started with.
void set_consent_verifier(std::shared_ptr<UserConsentVerifier> verifier);

// Whether this process's window is in the foreground: none when there is no window at all.
using ForegroundQuery = std::function<std::optional<bool>()>;
void set_foreground_query(ForegroundQuery query);
std::optional<bool> foreground_window_is_ours();

}  // namespace zantle::platform
