#include "brisel-core/src/protected_store/protected_store.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/protected_store/native/keyring_backend.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {

namespace {
constexpr std::string_view kProtectedStoreTarget = "pstore";
constexpr std::string_view kServiceName = "brisel_protected_store";
constexpr std::string_view kFallbackFileName = "insecure_keyring";

void wipe_store_text(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}
}  // namespace

struct ProtectedStoreInner {
  KeyringBackend backend;
  std::string service;
};

std::string protected_store_service_name(std::string_view namespace_) {
  if (namespace_.empty()) return std::string(kServiceName);
  return fmt::format("{}_{}", kServiceName, namespace_);
}

std::string protected_store_fallback_file_name(std::string_view namespace_) {
  if (namespace_.empty()) return std::string(kFallbackFileName);
  return fmt::format("{}_{}", kFallbackFileName, namespace_);
}

std::string encode_user_secret_text(ByteView bytes) {
  // Built in a buffer of its final size: appending to the encoded text would move it to a larger
  // buffer and free the old one, key text and all, unwiped.
  std::string encoded = encode_base64url(bytes);
  std::string out;
  out.reserve(encoded.size() + 1);
  out.append(encoded).push_back('!');
  wipe_store_text(encoded);
  return out;
}

Result<SecretBytes, BriselAPIError> decode_user_secret_text(std::string_view text) {
  if (text.empty() || text.back() != '!') return Err(BriselAPIError::generic("User secret is not a buffer"));
  auto bytes = decode_base64url(text.substr(0, text.size() - 1));
  if (!bytes) return Err(BriselAPIError::generic("Failed to decode"));
  SecretBytes out(*bytes);
  secure_wipe(bytes->data(), bytes->size());
  return out;
}

ProtectedStore::ProtectedStore(const BriselComponentRegistry& registry)
    : ProtectedStore(registry, [] { return zantle::platform::CredentialVault::open(); }) {}

ProtectedStore::ProtectedStore(const BriselComponentRegistry& registry, VaultOpener open_vault)
    : BriselComponent(registry), open_vault_(std::move(open_vault)) {}

ProtectedStore::~ProtectedStore() = default;

std::vector<LogFacility> ProtectedStore::log_facilities() const {
  return {unwrap_or_log(LogFacility::try_new("pstore", {"#common"}))};
}

boost::asio::awaitable<ComponentResult> ProtectedStore::init() { co_return open_backend(); }
boost::asio::awaitable<ComponentResult> ProtectedStore::post_init() { co_return ComponentResult{}; }
boost::asio::awaitable<void> ProtectedStore::pre_terminate() { co_return; }
boost::asio::awaitable<void> ProtectedStore::terminate() {
  close_backend();
  co_return;
}

ComponentResult ProtectedStore::open_backend() {
  const auto config = this->config();
  const std::string key_of_log(log_key());
  bool run_delete = false;
  {
    std::lock_guard lock(mutex_);
    const auto& ps = config->protected_store;
    std::optional<KeyringBackend> backend;
    if (!ps.always_use_insecure_storage) {
      auto vault = open_vault_();
      if (vault) {
        backend.emplace(std::in_place_type<VaultKeyring>, config->program_name, std::move(*vault));
      } else {
        const KeyringError error =
            vault.error().code == zantle::platform::VaultErrorCode::NoSuchLogonSession
                ? KeyringError{KeyringError::Kind::NoBackend, {}}
                : KeyringError{KeyringError::Kind::PlatformFailure, {}};
        BRISEL_INFO_K(kProtectedStoreTarget, key_of_log,
                      "Secure key storage service unavailable, falling back to direct disk-based storage: {}",
                      error.to_string());
      }
    }
    if (!backend && (ps.always_use_insecure_storage || ps.allow_insecure_fallback)) {
      const std::filesystem::path path =
          std::filesystem::path(ps.directory) / protected_store_fallback_file_name(config->namespace_);
      bool corrupted = false;
      auto file = InsecureKeyring::open(config->program_name, path, corrupted);
      if (!file)
        return Err(ComponentError::message(
            fmt::format("failed to create insecure keyring: {}", file.error().to_string())));
      if (corrupted) BRISEL_WARN_K(kProtectedStoreTarget, key_of_log, "Secrets file is corrupted, starting fresh.");
      backend.emplace(std::in_place_type<InsecureKeyring>, std::move(*file));
    }
    if (!backend) return Err(ComponentError::message("Could not initialize the protected store."));
    inner_ = std::make_unique<ProtectedStoreInner>(
        ProtectedStoreInner{std::move(*backend), protected_store_service_name(config->namespace_)});
    run_delete = ps.delete_;
  }
  if (run_delete) delete_all();
  return {};
}

void ProtectedStore::close_backend() {
  std::lock_guard lock(mutex_);
  inner_.reset();
}

APIResult<bool> ProtectedStore::save_user_secret(std::string_view key, ByteView value) {
  std::string text = encode_user_secret_text(value);
  std::lock_guard lock(mutex_);
  if (!inner_) {
    wipe_store_text(text);
    return Err(BriselAPIError::not_initialized());
  }
  auto saved = std::visit([&](auto& backend) { return backend.set(inner_->service, key, text); }, inner_->backend);
  wipe_store_text(text);
  if (!saved) return Err(BriselAPIError::generic(fmt::format("failed to save user secret: {}", saved.error().to_string())));
  return *saved;
}

APIResult<std::optional<SecretBytes>> ProtectedStore::load_user_secret(std::string_view key) {
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    if (!inner_) return Err(BriselAPIError::not_initialized());
    auto loaded = std::visit([&](const auto& backend) { return backend.get(inner_->service, key); }, inner_->backend);
    if (!loaded)
      return Err(BriselAPIError::generic(fmt::format("Failed to load user secret: {}", loaded.error().to_string())));
    text = std::move(*loaded);
  }
  if (!text) return std::optional<SecretBytes>{};
  auto bytes = decode_user_secret_text(*text);
  wipe_store_text(*text);
  if (!bytes) return Err(bytes.error());
  return std::optional<SecretBytes>(std::move(*bytes));
}

APIResult<bool> ProtectedStore::remove_user_secret(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (!inner_) return Err(BriselAPIError::not_initialized());
  auto removed = std::visit([&](auto& backend) { return backend.remove(inner_->service, key); }, inner_->backend);
  if (!removed)
    return Err(BriselAPIError::generic(fmt::format("Failed to remove user secret: {}", removed.error().to_string())));
  return *removed;
}

void ProtectedStore::delete_all() {
  const std::string key_of_log(log_key());
  for (std::string_view key : kKnownProtectedStoreKeys) {
    auto removed = remove_user_secret(key);
    if (!removed) BRISEL_ERROR_K(kProtectedStoreTarget, key_of_log, "failed to delete '{}': {}", key, removed.error());
    else BRISEL_DEBUG_K(kProtectedStoreTarget, key_of_log, "deleted protected store key '{}'", key);
  }
}

}  // namespace brisel
