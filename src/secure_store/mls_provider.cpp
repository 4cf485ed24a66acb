/*
 * Loads, saves and holds in memory the MLS provider that a store keeps as one sealed row. A load
 * proves the device key first, then takes over the provider kept on the connection if the row
 * still has the nonce it was kept under; otherwise it opens and restores the row, or saves a fresh
 * provider when there is none. Keeping a provider across a save takes two steps:
 * encode_mls_provider_to_keep stages it with a digest of its bytes, and note_mls_provider_sealed
 * promotes it when those same bytes are sealed. The nonce alone ties a kept provider to the row's
 * content, so a write of the row has to go with that second step.
 */
#include "src/secure_store/mls_provider.hpp"

#include <atomic>

#include <fmt/format.h>
#include <sodium.h>

#include "brisel-core/src/types/key_text.hpp"
#include "mls/group.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/records/record_json.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/connection_memory.hpp"
#include "src/secure_store/provider_snapshot.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

// The seed travels beside its signer because it is stored in the provider and in each snapshot,
// where restore compares it with the device's own.
struct DeviceSeed {
  SecretBytes seed;
  mls::Signer signer;
};

// Steps shared by loading and by the snapshot question: the IDs, the device key and its signer.
StoreResult<DeviceSeed> device_seed(std::string_view identity_id, std::string_view device_id,
                                    std::string_view device_key_text, std::string_view unusable_signer) {
  // Accepts 1 to 512 bytes without a NUL: 512 bytes pass, 513 do not.
  auto bad_id = [](std::string_view text) {
    return text.empty() || text.size() > 512 || text.find('\0') != std::string_view::npos;
  };
  if (bad_id(identity_id)) return Err(std::string("The identity identifier is invalid."));
  if (bad_id(device_id)) return Err(std::string("The device identifier is invalid."));
  auto keypair = parse_keypair_text(device_key_text);
  if (!keypair) return Err(std::string("The saved Zantle device signing key is invalid."));
  // The device ID is the display text of the public key, so a key of another device is caught here
  // by comparing text.
  const std::string public_text = brisel::typed_key_display(brisel::keypair_public_key(*keypair));
  if (keypair->kind != brisel::CRYPTO_KIND_BRS0 || public_text != device_id) {
    return Err(std::string("The saved Zantle device signing key does not match its device ID."));
  }
  auto own_id = identity_id_from_keypair(device_key_text);
  if (!own_id) return Err(own_id.error());
  if (*own_id != device_id) return Err(std::string("The saved Zantle device signing key does not match its device ID."));
  const auto& secret = keypair->value.secret.bytes;
  if (secret.size() != 32) return Err(std::string("The Zantle device signing key has an unsupported length."));
  SecretBytes seed{ByteView(secret)};
  // The signer is derived from the secret half alone, then its public key is compared with the
  // stored public half. This catches a key pair whose halves do not belong together, which the ID
  // checks above cannot see because they look at the public side.
  auto signer = mls_signer_from_seed(seed.view());
  const auto& public_key = keypair->value.key.bytes;
  if (!signer || public_key.size() != 32 ||
      !std::equal(public_key.begin(), public_key.end(), signer->public_key().begin())) {
    return Err(std::string(unusable_signer));
  }
  return DeviceSeed{std::move(seed), std::move(*signer)};
}

// Relaxed ordering is enough, as this is a plain count that orders no other memory access.
std::atomic<std::uint64_t> restores{0};

// Steps 9 to 11 of a load: the decoded snapshot checked against this device and restored.
StoreResult<MlsProvider> restore(ByteView plaintext, std::string_view identity_id, std::string_view device_id,
                                 DeviceSeed device, std::string_view other_device) {
  // Counted before decoding, so a restore that fails is counted too.
  restores.fetch_add(1, std::memory_order_relaxed);
  auto state = decode_mls_provider_snapshot(plaintext);
  if (!state) return Err(state.error());
  // Everything the snapshot says about its owner must match this device, and the seed must equal
  // the one derived from the device key. One mismatch refuses the whole snapshot before any entry
  // is put into storage.
  if (state->version != 2 || state->identity_id != identity_id || state->device_id != device_id ||
      state->signing_seed.size() != 32 || !(state->signing_seed == device.seed) ||
      state->provider_entries.size() > kMaxProviderEntries) {
    return Err(std::string(other_device));
  }
  auto storage = std::make_unique<mls::MemoryStorage>();
  for (auto& entry : state->provider_entries) {
    // insert_new refuses a key that is already there, so a snapshot with a repeated key fails
    // instead of one value silently replacing the other. The poisoned check comes first to tell
    // broken storage apart from a duplicate.
    auto put = storage->insert_new(mls::Bytes(entry.key.view().begin(), entry.key.view().end()),
                                   mls::SecretBytes(entry.value.view()));
    if (!put) {
      if (storage->poisoned()) return Err(std::string("The MLS provider storage is unavailable."));
      return Err(std::string("The saved MLS provider state contains duplicate storage keys."));
    }
  }
  // Needs the seed, so it has to run before the seed is moved into the provider below.
  auto signer = mls_signer_from_seed(device.seed.view());
  if (!signer) return Err(signer.error());
  return MlsProvider{std::move(storage), std::move(*signer), std::move(device.seed),
                     std::move(state->pending_key_packages), std::string(identity_id), std::string(device_id)};
}

// Unkeyed BLAKE2b of the plaintext; it lets a staged provider be matched to its bytes later
// without holding a second copy of them.
std::array<std::uint8_t, 32> plaintext_digest(ByteView plaintext) {
  std::array<std::uint8_t, 32> digest{};
  crypto_generichash(digest.data(), digest.size(), plaintext.data(), plaintext.size(), nullptr, 0);
  return digest;
}

// The sizes must be compared first, since sodium_memcmp reads a.size() bytes from both sides. It
// takes constant time, which suits secret seeds.
bool same_secret(const SecretBytes& a, const SecretBytes& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Also used for the plaintext digests in note_mls_provider_sealed.
bool same_nonce(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// The kept provider for the row under `nonce` and this identity, device and seed, handed over.
std::optional<MlsProvider> take_kept_provider(SecureStore& store, ByteView nonce, std::string_view identity_id,
                                              std::string_view device_id, const SecretBytes& seed) {
  if (!store.memory) return std::nullopt;
  auto& kept = store.memory->provider;
  if (!kept) return std::nullopt;
  std::optional<MlsProvider> out;
  // Poisoned storage counts as no match, so the load falls back to the saved row.
  if (same_nonce(kept->nonce, nonce) && kept->provider.identity_id == identity_id &&
      kept->provider.device_id == device_id && same_secret(kept->provider.seed, seed) &&
      !kept->provider.storage->poisoned()) {
    // Moved out rather than lent: the caller may change the provider in memory and drop it after
    // an error, and the next load then starts from the row instead of the half-changed state.
    out.emplace(std::move(kept->provider));
  }
  // Handed over or stale: either way no longer the connection's.
  kept.reset();
  return out;
}

}  // namespace

StoreResult<mls::Signer> mls_signer_from_seed(ByteView seed) {
  auto signer = mls::Signer::from_seed(seed);
  if (!signer) return Err(std::string("The Zantle device key cannot be used as an MLS signing key."));
  return std::move(*signer);
}

// A missing row gives an empty optional, while a failed read or opening gives an error.
// load_mls_provider depends on the difference: it saves a fresh provider over nothing, and must
// never do so over a row it merely failed to read.
StoreResult<std::optional<SecretBytes>> read_mls_provider_state(SecureStore& store) {
  static constexpr std::string_view kRead = "Could not read the local MLS provider state";
  // The one row (the table's CHECK keeps id at 1) is read by a scan: the table is keyed on its whole
  // row, so a seek on id compares the key against every page of the multi-megabyte row first.
  auto stmt = prepare_store_query(store.db, "SELECT nonce, ciphertext FROM mls_provider_state", {}, kRead, kRead);
  if (!stmt) return Err(stmt.error());
  auto row = stmt->step();
  if (!row) return Err(describe_store_error(kRead, row.error()));
  if (!*row) return std::optional<SecretBytes>{};
  Bytes nonce, ciphertext;
  if (auto c = read_store_columns(*stmt, kRead, nonce, ciphertext); !c) return Err(c.error());
  // The record description has to stay the same as the one write_mls_provider_state seals under.
  auto plain = open_secure_state_record(store.key, {kind::kMlsProviderState, {}, std::nullopt}, nonce, ciphertext);
  if (!plain) return Err(plain.error());
  return std::optional<SecretBytes>{std::move(*plain)};
}

StoreResult<void> write_mls_provider_state(SecureStore& store, ByteView plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaxMlsProviderStateBytes) {
    return Err(std::string("The serialized local MLS provider state is empty or too large."));
  }
  // Sealing comes before the transaction, so a failure here leaves the database untouched.
  auto sealed = seal_secure_state_record(store.key, {kind::kMlsProviderState, {}, std::nullopt}, plaintext);
  if (!sealed) return Err(sealed.error());
  // Wipes the ciphertext buffer on every return below. It holds a reference into `sealed`, so it
  // must be declared after it and be destroyed first.
  struct Wipe {
    Bytes& b;
    ~Wipe() { brisel::secure_wipe(b.data(), b.size()); }
  } wipe{sealed->ciphertext};
  if (auto r = begin_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not begin saving MLS provider state", r.error()));
  }
  // The first save inserts row 1 and later ones replace it. Nonce and ciphertext change in one
  // statement, because a row with one of them old could not be opened.
  if (auto r = execute_store_statement(store.db,
                                       "INSERT INTO mls_provider_state (id, nonce, ciphertext) VALUES (1, ?1, ?2) ON "
                                       "CONFLICT(id) DO UPDATE SET nonce = excluded.nonce, ciphertext = excluded.ciphertext",
                                       {ByteView(sealed->nonce), ByteView(sealed->ciphertext)});
      !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not save the encrypted MLS provider state", r.error()));
  }
  // Runs before the commit. If the commit then fails, the row keeps its old nonce, the provider
  // kept under the new nonce matches nothing, and the next load reads the row.
  note_mls_provider_sealed(store, plaintext, sealed->nonce);
  if (auto r = commit_store_transaction(store.db); !r) {
    rollback_store_if_open(store.db);
    return Err(describe_store_error("Could not commit MLS provider state", r.error()));
  }
  return {};
}

// Takes the provider over and returns its encoded bytes. The caller must have exactly these bytes
// sealed for the provider to be kept; an earlier staged provider is replaced, but stays if
// encoding fails.
StoreResult<SecretBytes> encode_mls_provider_to_keep(SecureStore& store, MlsProvider provider) {
  auto bytes = encode_mls_provider_state(provider);
  if (!bytes) return Err(bytes.error());
  auto& memory = connection_memory(store);
  memory.staged_provider.reset();
  memory.staged_provider.emplace(StagedMlsProvider{plaintext_digest(bytes->view()), bytes->size(), std::move(provider)});
  return bytes;
}

void note_mls_provider_sealed(SecureStore& store, ByteView plaintext, ByteView nonce) {
  if (!store.memory) return;
  auto& memory = *store.memory;
  // The row is about to hold something else than what was kept.
  memory.provider.reset();
  if (!memory.staged_provider) return;
  // Taken out before the comparison, so a staged provider gets one chance: the first sealing uses
  // it up, whether or not it matches.
  auto staged = std::move(*memory.staged_provider);
  memory.staged_provider.reset();
  // Sizes are compared first, which spares the digest: with 1000 bytes staged and 1200 sealed, the
  // staged provider is dropped without hashing.
  if (staged.size != plaintext.size() || !same_nonce(staged.digest, plaintext_digest(plaintext))) return;
  memory.provider.emplace(KeptMlsProvider{Bytes(nonce.begin(), nonce.end()), std::move(staged.provider)});
}

// The nonce tells whether a kept provider still fits the row, without opening the row. No row
// gives an empty optional, not an error.
StoreResult<std::optional<Bytes>> read_mls_provider_nonce(SecureStore& store) {
  static constexpr std::string_view kRead = "Could not read the local MLS provider state";
  // A scan, as for the whole row: only the nonce on the row's first page is read.
  auto stmt = store.db.cached("SELECT nonce FROM mls_provider_state");
  if (!stmt) return Err(describe_store_error(kRead, stmt.error()));
  auto row = (*stmt)->step();
  if (!row) return Err(describe_store_error(kRead, row.error()));
  if (!*row) return std::optional<Bytes>{};
  Bytes nonce;
  if (auto c = read_store_columns(**stmt, kRead, nonce); !c) return Err(c.error());
  return std::optional<Bytes>{std::move(nonce)};
}

// Lends the kept provider without taking it. The pointer goes into the connection's memory and
// dangles once the kept provider is taken, replaced or dropped, so it must not be held across a
// load or write on this store.
const MlsProvider* kept_mls_provider(SecureStore& store, ByteView nonce, std::string_view identity_id,
                                     std::string_view device_id) {
  if (!store.memory || !store.memory->provider) return nullptr;
  const auto& kept = *store.memory->provider;
  if (!same_nonce(kept.nonce, nonce) || kept.provider.identity_id != identity_id ||
      kept.provider.device_id != device_id || kept.provider.storage->poisoned()) {
    return nullptr;
  }
  return &kept.provider;
}

// The nonce must be the one read with the row that this provider was restored from; the pairing is
// not checked here, and later lookups rely on it.
void keep_restored_mls_provider(SecureStore& store, Bytes nonce, MlsProvider provider) {
  auto& memory = connection_memory(store);
  memory.provider.reset();
  memory.provider.emplace(KeptMlsProvider{std::move(nonce), std::move(provider)});
}

std::uint64_t mls_provider_restores() { return restores.load(std::memory_order_relaxed); }

// Drops the staged provider as well, so a later sealing cannot bring it back.
void forget_kept_mls_provider(SecureStore& store) {
  if (!store.memory) return;
  store.memory->provider.reset();
  store.memory->staged_provider.reset();
}

StoreResult<SecretBytes> encode_mls_provider_state(const MlsProvider& provider) {
  auto entries = provider.storage->entries();
  if (!entries) return Err(std::string("The MLS provider storage is unavailable."));
  PersistentMlsState state;
  // restore accepts this version and no other, so the two places change together.
  state.version = 2;
  state.identity_id = provider.identity_id;
  state.device_id = provider.device_id;
  state.signing_seed = SecretBytes(provider.seed.view());
  state.provider_entries.reserve(entries->size());
  for (auto& [key, value] : *entries) {
    state.provider_entries.push_back(ProviderEntry{SecretBytes(ByteView(key)), SecretBytes(value.view())});
  }
  state.pending_key_packages = provider.pending_key_packages;
  auto json = records::encode_record_compact(state);
  if (!json) return Err("Could not encode the local MLS state: " + json.error());
  // A snapshot of exactly the limit passes. write_mls_provider_state checks again because it also
  // takes bytes that were not encoded here.
  if (json->size() > kMaxMlsProviderStateBytes) {
    return Err(std::string("The local MLS provider state exceeds the supported size."));
  }
  return SecretBytes(json->bytes());
}

// Stages nothing itself, so the write drops the kept provider, and the next load restores from the
// row unless the same bytes had been staged before.
StoreResult<void> save_mls_provider(SecureStore& store, const MlsProvider& provider) {
  auto bytes = encode_mls_provider_state(provider);
  if (!bytes) return Err(bytes.error());
  return write_mls_provider_state(store, bytes->view());
}

StoreResult<MlsProvider> load_mls_provider(SecureStore& store, std::string_view identity_id,
                                           std::string_view device_id, std::string_view device_key_text) {
  // Done before the row or the kept provider is touched, so a wrong key or ID changes nothing.
  auto device = device_seed(identity_id, device_id, device_key_text,
                            "The Zantle device key cannot be used as an MLS signing key.");
  if (!device) return Err(device.error());
  // The extra nonce query is made only when there is a kept provider to compare it with.
  if (store.memory && store.memory->provider) {
    auto nonce = read_mls_provider_nonce(store);
    if (!nonce) return Err(nonce.error());
    if (!*nonce) {
      store.memory->provider.reset();  // the row is gone: what was kept is nobody's now
    } else if (auto kept = take_kept_provider(store, **nonce, identity_id, device_id, device->seed)) {
      return std::move(*kept);
    }
  }
  auto saved = read_mls_provider_state(store);
  if (!saved) return Err(saved.error());
  if (!*saved) {
    // Saved before it is returned, so a caller gets a new provider only once its row exists.
    MlsProvider fresh{std::make_unique<mls::MemoryStorage>(), std::move(device->signer), std::move(device->seed), {},
                      std::string(identity_id), std::string(device_id)};
    if (auto r = save_mls_provider(store, fresh); !r) return Err(r.error());
    return fresh;
  }
  // A refused snapshot is not written over, which is what the message promises. The restored
  // provider is not kept here; that takes keep_restored_mls_provider or a staged save.
  return restore((*saved)->view(), identity_id, device_id, std::move(*device),
                 "The saved MLS provider state belongs to a different device or has an unsupported format; it was "
                 "preserved.");
}

// Works on the given bytes alone and touches neither the row nor the kept provider.
StoreResult<MlsProvider> restore_provider_snapshot(ByteView state_bytes, std::string_view identity_id,
                                                   std::string_view device_id, std::string_view device_key_text) {
  auto device = device_seed(identity_id, device_id, device_key_text,
                            "The saved Zantle device signing key is invalid for the MLS library.");
  if (!device) return Err(device.error());
  return restore(state_bytes, identity_id, device_id, std::move(*device),
                 "The saved MLS provider state belongs to another device or has an unsupported format.");
}

// False means the storage loaded cleanly and has no such group; a bad conversation ID or a group
// that cannot be restored is an error instead.
StoreResult<bool> provider_has_group(const MlsProvider& provider, std::string_view conversation_id) {
  auto group_id = conversation_group_id(conversation_id);
  if (!group_id) return Err(std::string("The MLS conversation ID is invalid."));
  auto group = mls::Group::load(*provider.storage, mls::BytesView(group_id->data(), group_id->size()));
  if (!group) return Err(std::string("Could not restore the saved MLS conversation group."));
  return group->has_value();
}

StoreResult<bool> provider_snapshot_has_group(ByteView state_bytes, std::string_view identity_id,
                                              std::string_view device_id, std::string_view device_key_text,
                                              std::string_view conversation_id,
                                              std::optional<MlsProvider>* restored) {
  auto provider = restore_provider_snapshot(state_bytes, identity_id, device_id, device_key_text);
  if (!provider) return Err(provider.error());
  // Must be asked before the provider is moved out below. `restored` is filled even when the
  // answer is false or an error, so the caller can reuse the provider for other conversations; it
  // stays untouched when the restore itself fails.
  auto has = provider_has_group(*provider, conversation_id);
  if (restored) restored->emplace(std::move(*provider));
  return has;
}

}  // namespace zantle::secure_store
