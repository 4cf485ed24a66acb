#pragma once
// The ProtectedStore component: the node's small named secrets (above all the table store's
// device encryption key), kept in the user's credential vault, or, where the configuration
// allows, in an insecure fallback file.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/component.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/secret.hpp"
#include "platform/src/credential_vault.hpp"

namespace brisel {

struct ProtectedStoreInner;

// "brisel_protected_store", or "brisel_protected_store_<namespace>".
std::string protected_store_service_name(std::string_view namespace_);
// "insecure_keyring", or "insecure_keyring_<namespace>".
std::string protected_store_fallback_file_name(std::string_view namespace_);

// The text form of a stored secret: unpadded base64url, then "!".
std::string encode_user_secret_text(ByteView bytes);
Result<SecretBytes, BriselAPIError> decode_user_secret_text(std::string_view text);

// The keys `delete_all` removes, in order.
inline constexpr std::string_view kKnownProtectedStoreKeys[] = {"device_encryption_key", "_test_key"};

class ProtectedStore final : public BriselComponent {
 public:
  using VaultOpener =
      std::function<Result<zantle::platform::CredentialVault, zantle::platform::VaultError>()>;

  // Uses the current user's credential vault.
  explicit ProtectedStore(const BriselComponentRegistry& registry);
  // Uses the vault that `open_vault` gives (tests point it at a folder of their own).
  ProtectedStore(const BriselComponentRegistry& registry, VaultOpener open_vault);
  ~ProtectedStore() override;

  std::string_view name() const override { return "ProtectedStore"; }
  std::vector<LogFacility> log_facilities() const override;

  boost::asio::awaitable<ComponentResult> init() override;
  boost::asio::awaitable<ComponentResult> post_init() override;
  boost::asio::awaitable<void> pre_terminate() override;
  boost::asio::awaitable<void> terminate() override;

  // The lifecycle's work, without suspending: `init` and `terminate` run exactly these.
  ComponentResult open_backend();
  void close_backend();

  // true when an entry of that key existed before.
  APIResult<bool> save_user_secret(std::string_view key, ByteView value);
  // Nothing when no entry exists.
  APIResult<std::optional<SecretBytes>> load_user_secret(std::string_view key);
  // true when an entry was removed.
  APIResult<bool> remove_user_secret(std::string_view key);
  // Removes the known keys; failures are logged, never returned.
  void delete_all();

 private:
  VaultOpener open_vault_;
  mutable std::mutex mutex_;
  std::unique_ptr<ProtectedStoreInner> inner_;  // guarded by mutex_; null when no backend is open
};

}  // namespace brisel
