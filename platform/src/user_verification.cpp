/*
 * Answers each user-consent request from an environment setting first, then from a verifier
 * registered by the window, and otherwise reports that no device is present. It also relays the
 * question whether the window is in the foreground. Registration and use may happen on different
 * threads, so the verifier and the query each sit behind a mutex; they are copied out under it and
 * called after it is released.
 */
#include "platform/src/user_verification.hpp"

#include <cstdlib>
#include <mutex>

#include "brisel-tools/src/log.hpp"

namespace zantle::platform {
namespace {

void warn_forced_approval() {
  BRISEL_LOG(brisel::LogLevel::Warn, "zantle::platform",
             "user verification approved by the ZANTLE_USER_VERIFICATION setting, not by the user");
}

std::mutex& verifier_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<UserConsentVerifier>& registered_verifier() {
  static std::shared_ptr<UserConsentVerifier> v;
  return v;
}

class SettingVerifier final : public UserConsentVerifier {
 public:
  brisel::Result<std::optional<std::uint32_t>, std::string> request(std::string_view message,
                                                                    std::chrono::seconds limit) override {
    const char* setting = std::getenv("ZANTLE_USER_VERIFICATION");
    const std::string_view chosen = setting ? setting : "";
    if (chosen.empty()) {
      // The shared_ptr copy keeps the verifier alive if it is replaced meanwhile. Calling it
      // outside the lock lets set_consent_verifier() go ahead while a request blocks.
      std::shared_ptr<UserConsentVerifier> window;
      {
        std::lock_guard lock(verifier_lock());
        window = registered_verifier();
      }
      if (window) return window->request(message, limit);
    }
    if (chosen == "approve") {
      warn_forced_approval();
      return std::optional<std::uint32_t>(static_cast<std::uint32_t>(ConsentResult::Verified));
    }
    if (chosen == "cancel") return std::optional<std::uint32_t>(static_cast<std::uint32_t>(ConsentResult::Canceled));
    // At most nine digits, so the largest value, 999999999, fits in 32 bits. "007" gives 7, while
    // ten digits fall through to the final answer.
    if (!chosen.empty() && chosen.find_first_not_of("0123456789") == std::string_view::npos && chosen.size() < 10) {
      const auto value = static_cast<std::uint32_t>(std::strtoul(setting, nullptr, 10));
      if (value == 0) warn_forced_approval();
      return std::optional<std::uint32_t>(value);
    }
    // Unrecognized text such as "yes" also ends here, without asking a registered window.
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(ConsentResult::DeviceNotPresent));
  }
};

std::mutex& query_lock() {
  static std::mutex m;
  return m;
}
ForegroundQuery& query() {
  static ForegroundQuery q;
  return q;
}

}  // namespace

std::unique_ptr<UserConsentVerifier> make_platform_verifier() { return std::make_unique<SettingVerifier>(); }

void set_consent_verifier(std::shared_ptr<UserConsentVerifier> verifier) {
  std::lock_guard lock(verifier_lock());
  registered_verifier() = std::move(verifier);
}

void set_foreground_query(ForegroundQuery q) {
  std::lock_guard lock(query_lock());
  query() = std::move(q);
}

std::optional<bool> foreground_window_is_ours() {
  ForegroundQuery q;
  {
    std::lock_guard lock(query_lock());
    // Copied so that the query may itself call set_foreground_query() without deadlock.
    q = query();
  }
  if (!q) return std::nullopt;
  return q();
}

}  // namespace zantle::platform
