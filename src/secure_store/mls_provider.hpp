#pragma once
// The device's MLS provider: the MLS library's key-value storage, the device's MLS signer (the
// device signing key itself) and the key packages it published that nobody used yet. The whole
// provider is one sealed row; MLS work changes only the in-memory storage until a caller encodes
// and saves it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mls/crypto.hpp"
#include "mls/storage.hpp"
#include "src/records/mls_state.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::secure_store {

struct MlsProvider {
  std::unique_ptr<mls::MemoryStorage> storage;
  mls::Signer signer;
  SecretBytes seed;
  std::map<std::string, std::vector<StoredKeyPackage>> pending_key_packages;
  std::string identity_id;
  std::string device_id;
};

StoreResult<mls::Signer> mls_signer_from_seed(ByteView seed);

// The decrypted provider row, or nothing when none is saved.
StoreResult<std::optional<SecretBytes>> read_mls_provider_state(SecureStore& store);
// In its own transaction.
StoreResult<void> write_mls_provider_state(SecureStore& store, ByteView plaintext);

// The compact JSON of the provider's saved form (version 2): at most 64 MiB.
StoreResult<SecretBytes> encode_mls_provider_state(const MlsProvider& provider);
// Encodes and writes the provider; the plaintext is wiped.
StoreResult<void> save_mls_provider(SecureStore& store, const MlsProvider& provider);

// The provider of this identity and device, restored from the saved row, or a new one created and
// saved at once when none is saved. `device_key_text` is the device's keypair text. When this
// connection keeps the provider the row holds (see below), that one is handed over (and no longer
// kept) instead of decoding the row again.
StoreResult<MlsProvider> load_mls_provider(SecureStore& store, std::string_view identity_id,
                                           std::string_view device_id, std::string_view device_key_text);

// Keeping the provider with the connection across its own writes. A loaded provider is changed by
// MLS work and then saved whole; decoding the saved row again for the next message costs most of
// a received text. So the provider to be saved is encoded here and held back: when a write of
// the row (through any of the store's operations) seals exactly these bytes, it is kept under the
// nonce that write sealed them with, and the next load on this connection that finds the row
// still under that nonce takes it back. A write that is rolled back leaves the row's old nonce, and
// a write of anything else drops it, so a kept provider is always the one the row holds.
StoreResult<SecretBytes> encode_mls_provider_to_keep(SecureStore& store, MlsProvider provider);
// Every write of the provider row calls this with the plaintext it sealed and the nonce.
void note_mls_provider_sealed(SecureStore& store, ByteView plaintext, ByteView nonce);
// The provider row's nonce alone (the row's first page), or nothing when no row is saved.
StoreResult<std::optional<Bytes>> read_mls_provider_nonce(SecureStore& store);
// The provider kept for the row under `nonce`, when it belongs to this identity and device; it stays
// kept. For questions that do not change it.
const MlsProvider* kept_mls_provider(SecureStore& store, ByteView nonce, std::string_view identity_id,
                                     std::string_view device_id);
// Keeps a provider restored from the row that was read under `nonce`.
void keep_restored_mls_provider(SecureStore& store, Bytes nonce, MlsProvider provider);
// Drops what the connection keeps of the provider (its secrets wiped).
void forget_kept_mls_provider(SecureStore& store);
// How many providers were restored from saved bytes in this process (for tests and benchmarks).
std::uint64_t mls_provider_restores();

// Restores a provider from given state bytes (the same checks, the store untouched), to be asked
// about several conversations.
StoreResult<MlsProvider> restore_provider_snapshot(ByteView state_bytes, std::string_view identity_id,
                                                   std::string_view device_id, std::string_view device_key_text);
// Whether the conversation's group is in the provider.
StoreResult<bool> provider_has_group(const MlsProvider& provider, std::string_view conversation_id);

// Restores a provider from given state bytes (the same checks, the store untouched) and tells
// whether the conversation's group is in it. With `restored`, the provider is handed back there to
// be asked again or kept.
StoreResult<bool> provider_snapshot_has_group(ByteView state_bytes, std::string_view identity_id,
                                              std::string_view device_id, std::string_view device_key_text,
                                              std::string_view conversation_id,
                                              std::optional<MlsProvider>* restored = nullptr);

}  // namespace zantle::secure_store
