#pragma once
// The two places the protected store keeps its entries: the user's credential vault, and the
// insecure fallback file (one CBOR map, rewritten through a "~" companion file). Both store the
// entry's value text under (application, service, key).
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "platform/src/credential_vault.hpp"

namespace brisel {

struct KeyringError {
  enum class Kind {
    NoEntry,          // "Keyring error: No Password Found"
    NoBackend,        // "Keyring error: No Backend Found"
    PlatformFailure,  // "Windows vault error"
    Io,               // "Keyring IO error: {}"
    Parse,            // "Keyring parse error: {}"
    Generic,          // "Keyring generic error: {}"
  };
  Kind kind;
  std::string detail;

  std::string to_string() const;
};

class VaultKeyring {
 public:
  VaultKeyring(std::string application, zantle::platform::CredentialVault vault)
      : application_(std::move(application)), vault_(std::move(vault)) {}

  // The entry's text, or nothing when there is none.
  Result<std::optional<std::string>, KeyringError> get(std::string_view service, std::string_view key) const;
  // Creates or replaces; true when an entry could be read before.
  Result<bool, KeyringError> set(std::string_view service, std::string_view key, std::string_view text) const;
  // true when an entry was removed.
  Result<bool, KeyringError> remove(std::string_view service, std::string_view key) const;

 private:
  std::string application_;
  zantle::platform::CredentialVault vault_;
};

// CBOR form of the fallback file: a map from [application, service, key] to the value text.
using KeyringEntries = std::map<std::tuple<std::string, std::string, std::string>, std::string>;
Bytes encode_keyring_entries(const KeyringEntries& entries);
// Nothing for anything but exactly such a map (definite lengths, UTF-8 texts, no repeated key,
// nothing after it).
std::optional<KeyringEntries> decode_keyring_entries(ByteView bytes);

class InsecureKeyring {
 public:
  // Opens and locks the file, creating it (mode 0600, folder 0700) when missing. Fails when the
  // "~" companion of an interrupted rewrite exists or another process holds the lock. Content
  // that cannot be parsed is reported through `corrupted` and read as empty.
  static Result<InsecureKeyring, KeyringError> open(std::string application, std::filesystem::path path,
                                                    bool& corrupted);
  ~InsecureKeyring();
  InsecureKeyring(InsecureKeyring&& other) noexcept;
  InsecureKeyring& operator=(InsecureKeyring&& other) noexcept;
  InsecureKeyring(const InsecureKeyring&) = delete;
  InsecureKeyring& operator=(const InsecureKeyring&) = delete;

  Result<std::optional<std::string>, KeyringError> get(std::string_view service, std::string_view key) const;
  Result<bool, KeyringError> set(std::string_view service, std::string_view key, std::string_view text);
  Result<bool, KeyringError> remove(std::string_view service, std::string_view key);

  const std::filesystem::path& path() const { return path_; }

 private:
  InsecureKeyring(std::string application, std::filesystem::path path, int fd, KeyringEntries entries)
      : application_(std::move(application)), path_(std::move(path)), fd_(fd), entries_(std::move(entries)) {}
  Result<void, KeyringError> rewrite(const KeyringEntries& entries);
  void close();

  std::string application_;
  std::filesystem::path path_;
  int fd_ = -1;
  KeyringEntries entries_;
};

using KeyringBackend = std::variant<VaultKeyring, InsecureKeyring>;

}  // namespace brisel
