/*
 * Changes small pieces of secure-store state: an extension record goes out as a one-element update
 * batch, while pending key packages are edited in the caller's in-memory MLS provider first and
 * that provider is then saved.
 */
#include "src/device_sync/protected_records.hpp"

#include <algorithm>
#include <vector>

#include "src/secure_store/extension_records.hpp"

namespace zantle {

brisel::Result<void, std::string> save_extension_record(secure_store::SecureStore& store, std::string_view scope,
                                                        std::string_view record_id, brisel::ByteView bytes) {
  std::vector<secure_store::ExtensionUpdate> updates(1);
  updates[0].scope = std::string(scope);
  updates[0].writes.push_back(secure_store::ExtensionWrite{std::string(record_id), brisel::SecretBytes(bytes)});
  // The copy wipes itself when `updates` goes, on every path.
  return secure_store::commit_extension_updates(store, updates);
}

brisel::Result<bool, std::string> retire_pending_key_package(secure_store::MlsProvider& provider,
                                                             secure_store::SecureStore& store, std::string_view key,
                                                             std::string_view reference) {
  auto found = provider.pending_key_packages.find(std::string(key));
  if (found == provider.pending_key_packages.end()) return false;
  auto& packages = found->second;
  auto package = std::find_if(packages.begin(), packages.end(),
                              [&](const StoredKeyPackage& p) { return p.id == reference; });
  if (package == packages.end()) return false;
  packages.erase(package);
  // `packages` refers into the map entry that `found` points at, so the package is erased first;
  // once this line drops the entry, neither may be used again.
  if (packages.empty()) provider.pending_key_packages.erase(found);
  // Reached only after a removal, so a lookup that finds nothing costs no write to the store.
  if (auto saved = secure_store::save_mls_provider(store, provider); !saved) return brisel::Err(saved.error());
  return true;
}

bool has_pending_key_packages(const secure_store::MlsProvider& provider, std::string_view key) {
  auto found = provider.pending_key_packages.find(std::string(key));
  // An entry with an empty list counts as none, the same as a missing key.
  return found != provider.pending_key_packages.end() && !found->second.empty();
}

}  // namespace zantle
