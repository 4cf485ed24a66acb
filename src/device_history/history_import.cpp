#include "src/device_history/history_import.hpp"

#include "src/identity/device_credential.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/record_json.hpp"
#include "src/records/rich_checks.hpp"

namespace zantle::device_history {

HistoryResult<secure_store::ExtensionUpdate> import_history_batch(SecureStore& store, const AddressBook& book,
                                                                  const DeviceCredential& route_credential,
                                                                  const DeviceHistoryBatch& batch) {
  if (auto ok = require_private_history_consent(store, book, route_credential); !ok) return brisel::Err(ok.error());
  const CredentialVerifier verify = [](const DeviceCredential& c, std::string_view identity_id) {
    return verify_device_credential(identity_id, c);
  };
  if (auto ok = validate_device_history_batch(batch, verify); !ok) return brisel::Err(ok.error());
  if (batch.identity_id != book.identity_id || batch.source_device_id != route_credential.body.device_id)
    return brisel::Err(std::string("The history batch differs from its authenticated own-device route."));
  auto scope = private_history_scope(book);
  if (!scope) return brisel::Err(scope.error());
  auto imported = load_imported_history(store, *scope, batch.source_device_id);
  if (!imported) return brisel::Err(imported.error());
  // The cache as loaded and its working copy hold decrypted history: wiped on every return.
  const records::WipedOnExit wipe_imported(*imported);
  // The clock matters only when an entry is new; a batch that is wholly held imports nothing.
  auto now = unix_now_checked();
  history::Imported next = *imported;
  const records::WipedOnExit wipe_next(next);
  if (auto ok = history::apply_history_batch(next, batch, book.identity_id, route_credential.body.device_id,
                                             now ? *now : 0);
      !ok)
    return brisel::Err(ok.error());
  if (!now) {
    // Accepted, so every entry not held before was stored with the unreadable time.
    for (std::size_t i = 0; i < batch.entries.size(); ++i)
      if (!imported->digests.contains(batch.start_sequence + i)) return brisel::Err(now.error());
  }
  next.frozen = false;
  return stage_imported_history(store, *scope, batch.source_device_id, std::move(next));
}

}  // namespace zantle::device_history
