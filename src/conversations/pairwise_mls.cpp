/*
 * Runs this device's side of two-member MLS conversations on a provider held in memory. Key
 * packages are made per peer device, each bound by its claim to that one device, and a peer's
 * package passes only when its claim, the identity-signed device credential and its leaf key all
 * agree. Such a package starts the pair's group and yields a Welcome; later sends reload that
 * group from the provider's storage and check its two members again before encrypting. Topping up
 * the package pool saves the provider here, while group creation and encryption leave that to the
 * caller. Pools and storage belong together: a private key is retired by comparing storage with
 * the pools of all peers.
 */
#include "src/conversations/pairwise_mls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"
#include "mls/group.hpp"
#include "mls/key_package.hpp"
#include "src/conversations/member_checks.hpp"
#include "src/identity/device_credential.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/provider_snapshot.hpp"

namespace zantle {
namespace {

using brisel::Err;

// Borrows the ID's bytes, so the Uuid must outlive the view.
mls::BytesView group_view(const Uuid& id) { return {id.data(), id.size()}; }

// Borrows the bytes without copying; the text lives only as long as the credential it came from.
std::string_view bytes_text(const mls::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A member with a credential other than basic is kept and flagged, not filtered out, so that
// require_peer_member sees the whole group.
std::vector<MlsMemberView> pairwise_member_views(const std::vector<mls::Member>& members) {
  std::vector<MlsMemberView> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    out.push_back(MlsMemberView{m.credential.type == mls::CredentialType::basic, m.credential.identity,
                                m.signature_key});
  }
  return out;
}

// Loads the pair's group and checks that it holds exactly this device and the verified peer.
MlsResult<mls::Group> load_pair_group(MlsProvider& provider, std::string_view conversation_id,
                                      std::string_view peer_identity_id, std::string_view peer_device_id,
                                      const DeviceCredential& peer_credential, std::string_view member_count_error) {
  // create_pairwise_group derives the group ID in the same way, which is why a load finds the
  // group stored there.
  auto id = conversation_group_id(conversation_id);
  if (!id) return Err(std::string("The MLS conversation ID is invalid."));
  auto loaded = mls::Group::load(*provider.storage, group_view(*id));
  // Two levels of result: the outer one fails when storage cannot be read, the inner one is empty
  // when no group is stored under this ID.
  if (!loaded) return Err(std::string("Could not load the encrypted MLS conversation."));
  if (!*loaded) return Err(std::string("No secure MLS conversation exists for this contact."));
  const auto members = (*loaded)->members();
  // The count is tested first, with the caller's own text, so the peer check below works on
  // exactly two members.
  if (members.size() != 2) return Err(std::string(member_count_error));
  const auto views = pairwise_member_views(members);
  if (auto c = require_peer_member(views, peer_identity_id, peer_device_id, provider.device_id, peer_credential); !c) {
    return Err(c.error());
  }
  return std::move(**loaded);
}

// The lifetime's end of a pooled package; none when its bytes no longer decode.
std::optional<std::uint64_t> pooled_not_after(const brisel::Bytes& bytes) {
  auto kp = mls::decode_key_package(bytes);
  if (!kp) return std::nullopt;
  return kp->leaf_node.lifetime.not_after;
}

}  // namespace

// Hashes the encoded bytes as they are, so the maker and the receiver of a package arrive at the
// same ID.
std::string key_package_id(brisel::ByteView bytes) { return sha256_base64url(bytes); }

// The claim names both ends, so a credential serves one peer device only. Device A building for B
// writes A as the device and B as the intended peer; B's validate_peer_key_package then expects
// exactly that pair.
MlsResult<mls::Credential> build_local_credential(const MlsProvider& provider, std::string_view peer_device_id) {
  auto claim = write_mls_identity_claim(
      MlsIdentityClaim{2, provider.identity_id, provider.device_id, std::string(peer_device_id)});
  if (!claim) return Err(std::string("Could not encode the local MLS device credential."));
  return mls::Credential{mls::CredentialType::basic, claim->to_bytes(), {}};
}

// Prunes the peer's pool, sweeps retired keys, then either returns what is there or tops up. An
// error on the way can leave the provider in memory changed but not saved.
MlsResult<std::vector<StoredKeyPackage>> create_key_packages(MlsProvider& provider, secure_store::SecureStore& store,
                                                             std::string_view peer_device_id, std::size_t count) {
  if (auto c = secure_store::check_identifier(peer_device_id, "peer device"); !c) return Err(c.error());
  // The upper bound also limits the pool's growth, since the loop below stops at `count`.
  if (count < 1 || count > kMaxKeyPackagePool) {
    return Err(std::string("The requested key-package pool is outside the supported limit."));
  }
  // One clock reading serves the pruning, the sweep and the new packages, so they agree on what
  // has expired.
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  // Starts an empty pool for a peer device not seen before. The reference points into the
  // provider, so edits to it are what save_mls_provider later writes.
  auto& pool = provider.pending_key_packages[std::string(peer_device_id)];
  // A package close to its end would reach a peer that cannot use it any more.
  const std::size_t before = pool.size();
  std::erase_if(pool, [&](const StoredKeyPackage& p) {
    auto not_after = pooled_not_after(p.bytes);
    // The comparison must precede the subtraction, which would wrap for a package already past its
    // end. With 1,209,600 seconds left a package stays; with 1,209,599 it goes.
    return !not_after || *not_after < *now || *not_after - *now < kMinKeyPackageRemainingSeconds;
  });
  // Each top-up also sweeps the private keys of packages that left every pool and whose grace
  // time is over, so retired secrets never outlive the last Welcome that could use them.
  auto swept = erase_expired_key_package_secrets(provider, *now);
  if (!swept) return Err(swept.error());
  // Nothing is added between the two size readings, so a difference means packages were pruned.
  // Erased keys count too, because they also change what must be stored.
  const bool dropped = pool.size() != before || *swept > 0;
  // Call only when the pool holds at least `count` entries, or the range runs past its end. New
  // packages are appended, so the oldest are handed out first.
  auto first_entries = [&] {
    return std::vector<StoredKeyPackage>(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count));
  };
  // Enough packages remain, so the store is written only if pruning or the sweep changed
  // something.
  if (pool.size() >= count) {
    if (dropped) {
      if (auto r = secure_store::save_mls_provider(store, provider); !r) return Err(r.error());
    }
    return first_entries();
  }
  auto claim = write_mls_identity_claim(
      MlsIdentityClaim{2, provider.identity_id, provider.device_id, std::string(peer_device_id)});
  if (!claim) return Err(fmt::format("Could not encode the MLS device credential: {}", claim.error()));
  const mls::Credential credential{mls::CredentialType::basic, claim->to_bytes(), {}};
  // Makes only the shortfall: with `count` 5 and 3 left in the pool, two packages are created.
  while (pool.size() < count) {
    mls::KeyPackageOptions options;
    options.now_unix = *now;
    auto made = mls::create_key_package(*provider.storage, provider.signer, credential, options);
    if (!made) {
      return Err(fmt::format("MLS failed to create a key package: {}", mls::errc_name(made.error().code)));
    }
    // The same size limit that validate_peer_key_package applies on the receiving side; a larger
    // package would be refused there.
    if (made->empty() || made->size() > kMaxPeerKeyPackageBytes) {
      return Err(std::string("The generated key package exceeds the transport limit."));
    }
    // Braces evaluate their elements from left to right, so the ID is computed before the bytes
    // are moved away.
    pool.push_back(StoredKeyPackage{key_package_id(*made), std::move(*made)});
  }
  // Saved before the packages are returned: once published, a package is useless unless its
  // private keys survive a restart.
  if (auto r = secure_store::save_mls_provider(store, provider); !r) return Err(r.error());
  return first_entries();
}

// Ties the package to the expected device in two independent ways: the claim must name the pair,
// and the leaf's signing key must be the device key that the peer's identity signed. The claim
// alone proves nothing, as whoever makes a package can write one.
MlsResult<ValidatedKeyPackage> validate_peer_key_package(const MlsProvider& provider, brisel::ByteView package,
                                                         std::string_view expected_identity_id,
                                                         std::string_view expected_peer_device_id,
                                                         std::string_view local_device_id,
                                                         const DeviceCredential& peer_credential) {
  (void)provider;
  if (auto c = secure_store::check_identifier(expected_identity_id, "identity"); !c) return Err(c.error());
  if (auto c = secure_store::check_identifier(expected_peer_device_id, "peer device"); !c) return Err(c.error());
  if (auto c = secure_store::check_identifier(local_device_id, "local device"); !c) return Err(c.error());
  // Bounds the input before anything parses it.
  if (package.empty() || package.size() > kMaxPeerKeyPackageBytes) {
    return Err(std::string("The received key package is empty or too large."));
  }
  if (auto c = secure_store::check_key_package_ciphersuite(package); !c) return Err(c.error());
  auto kp = mls::decode_key_package(package);
  if (!kp) return Err(std::string("The received MLS key package is malformed."));
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  if (!mls::validate_key_package(*kp, mls::KeyPackagePolicy{*now})) {
    return Err(std::string("The received key package failed cryptographic validation or is expired."));
  }
  if (kp->cipher_suite != mls::kSuite1) {
    return Err(std::string("The received key package uses an unsupported ciphersuite."));
  }
  const auto& credential = kp->leaf_node.credential;
  // The identity bytes can be read as a claim only for a basic credential, so the type is settled
  // first.
  if (credential.type != mls::CredentialType::basic) {
    return Err(std::string("The received key package does not use a supported MLS credential."));
  }
  auto claim = read_mls_identity_claim(bytes_text(credential.identity));
  if (!claim) return Err(std::string("The received key package has an invalid Zantle device claim."));
  // Seen from the peer's side, so the roles are swapped: a package from B for this device A must
  // carry B as the device and A as the intended peer. One that B made for a third device fails
  // here.
  if (claim->version != 2 || claim->identity_id != expected_identity_id ||
      claim->device_id != expected_peer_device_id || claim->intended_peer_device_id != local_device_id) {
    return Err(std::string("The received key package is not bound to the expected Zantle device pair."));
  }
  constexpr std::string_view kNotSigned = "The expected device credential is not signed by this identity.";
  // A correctly signed credential of another device of the same identity would pass the signature
  // check, so the names are compared first.
  if (peer_credential.body.identity_id != expected_identity_id ||
      peer_credential.body.device_id != expected_peer_device_id) {
    return Err(std::string(kNotSigned));
  }
  // An outer error means the check could not be carried out; false means that the signature does
  // not hold.
  auto valid = verify_device_credential(expected_identity_id, peer_credential);
  if (!valid) return Err(valid.error());
  if (!*valid) return Err(std::string(kNotSigned));
  auto device_key = brisel::typed_from_text<brisel::PublicKey>(peer_credential.body.device_public_key);
  if (!device_key) return Err(std::string("The expected device signing key is malformed."));
  const auto& leaf_key = kp->leaf_node.signature_key;
  // The four-iterator form of std::equal also compares lengths, so a leaf key that is only a
  // prefix of the device key does not match.
  if (device_key->kind != brisel::CRYPTO_KIND_BRS0 || device_key->value.size() != 32 ||
      !std::equal(leaf_key.begin(), leaf_key.end(), device_key->value.bytes.begin(), device_key->value.bytes.end())) {
    return Err(std::string("The received key package is not signed by the root-authorized Zantle device key."));
  }
  return ValidatedKeyPackage{key_package_id(package), std::move(claim->identity_id), std::move(claim->device_id),
                             std::move(claim->intended_peer_device_id)};
}

// Returns an index, not the package, so the caller can still reach the candidate's slot and
// digest. Earlier candidates win; an empty list, or one without a valid package, gives none.
std::optional<std::size_t> first_valid_peer_key_package(const std::vector<PeerKeyPackage>& candidates,
                                                        const MlsProvider& provider,
                                                        std::string_view expected_identity_id,
                                                        std::string_view expected_peer_device_id,
                                                        std::string_view local_device_id,
                                                        const DeviceCredential& peer_credential) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (validate_peer_key_package(provider, candidates[i].bytes, expected_identity_id, expected_peer_device_id,
                                  local_device_id, peer_credential)) {
      return i;
    }
  }
  return std::nullopt;
}

// Finds retired packages by difference: a key package in storage whose reference is in no pool.
MlsResult<std::size_t> erase_expired_key_package_secrets(MlsProvider& provider, std::uint64_t now_unix) {
  auto entries = provider.storage->entries();
  if (!entries) return Err(std::string("The MLS provider storage is unavailable."));
  // The storage key of an empty reference is the part shared by all key-package entries; what
  // follows it in a longer key is the reference itself.
  const mls::Bytes prefix = mls::key_package_storage_key({});
  std::vector<mls::Bytes> pooled_refs;
  // Storage is shared between peers, so every pool is read; looking at one alone would make the
  // others' packages seem retired.
  for (const auto& [peer, pool] : provider.pending_key_packages) {
    for (const auto& p : pool) {
      if (auto kp = mls::decode_key_package(p.bytes)) pooled_refs.push_back(mls::key_package_ref(*kp));
    }
  }
  std::size_t erased = 0;
  for (const auto& [key, value] : *entries) {
    // The size test keeps std::equal from reading past a short key, and also skips a key with no
    // reference after the prefix.
    if (key.size() <= prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
    const mls::Bytes ref(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
    if (std::find(pooled_refs.begin(), pooled_refs.end(), ref) != pooled_refs.end()) continue;
    auto stored = mls::detail::load_key_package(*provider.storage, ref);
    if (!stored || !*stored) continue;  // unreadable entries are left for the library's own checks
    const std::uint64_t not_after = (*stored)->key_package.leaf_node.lifetime.not_after;
    // The sum below would wrap to a small number and make the package look long expired, so such
    // an entry is kept.
    if (not_after > UINT64_MAX - kRetiredKeyPackageGraceSeconds) continue;
    // The grace time is 605,100 seconds. With a not_after of 1,000,000 the keys are kept up to and
    // including 1,605,100 and erased from 1,605,101 on.
    if (now_unix <= not_after + kRetiredKeyPackageGraceSeconds) continue;
    auto r = provider.storage->erase(key);
    if (!r) return Err(std::string("Could not remove an expired MLS key package from local storage."));
    // Counts only entries that were really removed; create_key_packages saves the provider when
    // the number is not zero.
    if (*r) ++erased;
  }
  return erased;
}

// Checks the package, makes a group of one, adds the peer and merges the commit. If adding or
// merging fails, the new group is erased again, so that a retry does not find it and refuse.
MlsResult<brisel::Bytes> create_pairwise_group(MlsProvider& provider, std::string_view conversation_id,
                                               std::string_view peer_identity_id, std::string_view peer_device_id,
                                               const DeviceCredential& peer_credential, brisel::ByteView key_package) {
  if (auto c = secure_store::check_identifier(conversation_id, "conversation"); !c) return Err(c.error());
  if (auto v = validate_peer_key_package(provider, key_package, peer_identity_id, peer_device_id, provider.device_id,
                                         peer_credential);
      !v) {
    return Err(v.error());
  }
  // The validation returns only IDs, so the package is decoded again for add_members and checked
  // against the clock reading that the group creation also uses.
  auto kp = mls::decode_key_package(key_package);
  if (!kp) return Err(std::string("The peer's MLS key package is malformed."));
  auto now = unix_now_checked();
  if (!now) return Err(now.error());
  if (!mls::validate_key_package(*kp, mls::KeyPackagePolicy{*now})) {
    return Err(std::string("The peer's MLS key package is invalid or expired."));
  }
  auto id = conversation_group_id(conversation_id);
  if (!id) return Err(std::string("The MLS conversation ID is invalid."));
  // Refusing an existing group protects its keys from being replaced, and ensures that the
  // erasures below can only hit the group made in this call.
  auto existing = mls::Group::load(*provider.storage, group_view(*id));
  if (!existing) return Err(std::string("Could not inspect the existing MLS conversation."));
  if (*existing) return Err(std::string("An MLS conversation already exists for this contact pair."));
  auto credential = build_local_credential(provider, peer_device_id);
  if (!credential) return Err(credential.error());
  mls::GroupConfig config;
  config.out_of_order_tolerance = 5;
  config.maximum_forward_distance = 1000;
  // The caller gets nothing but the Welcome to pass on, so the ratchet tree the peer needs to join
  // travels inside it.
  config.ratchet_tree_in_welcome = true;
  auto group = mls::Group::create(*provider.storage, group_view(*id), provider.signer, std::move(*credential), config,
                                  *now);
  if (!group) return Err(std::string("MLS failed to create the conversation group."));
  auto pending = group->add_members(provider.signer, std::span<const mls::KeyPackage>(&*kp, 1));
  if (!pending) {
    (void)mls::Group::erase(*provider.storage, group_view(*id));
    return Err(std::string("MLS failed to add the verified peer to the group."));
  }
  // Encoded while the commit is still pending, because the merge below uses that commit up.
  brisel::Bytes welcome = mls::encode(pending->get().welcome);
  if (auto merged = group->merge_pending_commit(*provider.storage); !merged) {
    (void)mls::Group::erase(*provider.storage, group_view(*id));
    return Err(std::string("MLS failed to finalize the conversation group."));
  }
  if (group->member_count() != 2) return Err(std::string("The one-to-one MLS group has an unexpected member count."));
  if (welcome.empty()) return Err(std::string("The MLS Welcome could not be serialized."));
  return welcome;
}

MlsResult<brisel::Bytes> encrypt_application_message(MlsProvider& provider, std::string_view conversation_id,
                                                     std::string_view peer_identity_id,
                                                     std::string_view peer_device_id,
                                                     const DeviceCredential& peer_credential,
                                                     std::string_view message_id, std::string_view text) {
  if (auto c = secure_store::check_identifier(conversation_id, "conversation"); !c) return Err(c.error());
  if (auto c = secure_store::check_identifier(peer_device_id, "peer device"); !c) return Err(c.error());
  if (auto c = secure_store::check_identifier(message_id, "message"); !c) return Err(c.error());
  // The limit counts bytes, not characters, and is tested before the group is loaded.
  if (text.empty() || text.size() > kMaxRichTextBytes) {
    return Err(std::string("The message is empty or exceeds the supported text limit."));
  }
  auto group = load_pair_group(provider, conversation_id, peer_identity_id, peer_device_id, peer_credential,
                               "The MLS group is not a verified one-to-one conversation.");
  if (!group) return Err(group.error());
  // The sender's identity and device come from the provider, so a caller cannot name another
  // sender.
  auto plain = write_mls_application_envelope(MlsApplicationEnvelope{
      2, std::string(message_id), provider.identity_id, provider.device_id, std::string(text)});
  if (!plain) return Err(std::string("Could not encode the MLS application message."));
  // Encrypting advances the group's sending keys in the provider's storage. The caller must store
  // the provider after success; going back to an older state would use the same message keys
  // twice.
  auto message = group->create_application_message(*provider.storage, provider.signer, plain->bytes());
  if (!message) return Err(std::string("MLS failed to encrypt the application message."));
  if (message->empty()) return Err(std::string("Could not serialize the encrypted MLS message."));
  return std::move(*message);
}

// Encrypts for one peer device per call and leaves the envelope untouched, so the same event can
// be passed again for the next device.
MlsResult<brisel::Bytes> fan_out_rich_event(MlsProvider& provider, std::string_view conversation_id,
                                            std::string_view peer_identity_id, std::string_view peer_device_id,
                                            const DeviceCredential& peer_credential, const RichEnvelopeV3& envelope,
                                            const CredentialVerifier& verify) {
  if (auto c = validate_rich_envelope(envelope, verify); !c) return Err(c.error());
  // A well-formed envelope may still name another device as its author; sent through this group,
  // it would contradict the MLS sender.
  if (envelope.identity_id != provider.identity_id || envelope.device_id != provider.device_id) {
    return Err(std::string("The rich event belongs to another local device."));
  }
  if (auto c = secure_store::check_identifier(conversation_id, "conversation"); !c) return Err(c.error());
  auto group = load_pair_group(provider, conversation_id, peer_identity_id, peer_device_id, peer_credential,
                               "Rich fan-out requires a verified pairwise MLS channel.");
  if (!group) return Err(group.error());
  auto encoded = encode_rich_envelope(envelope, verify);
  if (!encoded) return Err(encoded.error());
  // Moves the sending keys on just as a text message does, so the provider must be stored after
  // this as well.
  auto message = group->create_application_message(*provider.storage, provider.signer, encoded->bytes());
  if (!message) return Err(std::string("MLS failed to encrypt the rich event."));
  if (message->empty()) return Err(std::string("Could not serialize the encrypted rich event."));
  return std::move(*message);
}

}  // namespace zantle
