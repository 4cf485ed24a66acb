/*
 * Turns the saved bytes of an MLS provider's state into a checked PersistentMlsState, or an error
 * text. Decoding goes step by step: size, parsing, ids and their typed keys, version and owner,
 * then the provider entries, and last the key packages of each peer. Later steps rely on earlier
 * ones, and the first failure ends the decoding. Nothing is written here, so the caller's stored
 * bytes stay untouched.
 */
#include "src/secure_store/provider_snapshot.hpp"

#include <set>

#include <fmt/format.h>
#include <mls/messages.hpp>
#include <sodium.h>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/json/json_reader.hpp"
#include "src/records/record_json.hpp"
#include "src/records/record_json_extra.hpp"

namespace zantle::secure_store {

namespace {

using brisel::Err;

constexpr std::string_view kInconsistent =
    "The saved MLS snapshot has an unsupported format or inconsistent owner; it was preserved.";

// Skips one value of whatever type and then requires the end of the text, so two values in a row
// or trailing text count as failure.
bool is_one_json_text(brisel::ByteView value) {
  const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  brisel::json::Reader r(text, brisel::json::ReaderLimits{128, text.size() + 1});
  r.skip_value();
  r.expect_end();
  return !r.failed();
}

// The Ed25519 public key of a seed; the expanded secret key is wiped.
bool public_key_matches_seed(const brisel::SecretBytes& seed, brisel::ByteView device_key) {
  // sodium_init returns 1 when it has already run, so only a negative value is an error. The seed
  // length is tested first because the key derivation reads a fixed number of bytes.
  if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES) return false;
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  brisel::SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk, sk.data(), seed.data());
  // Length comes before content, since the comparison reads 32 bytes from the device key whatever
  // its size.
  const bool same = device_key.size() == sizeof pk && sodium_memcmp(pk, device_key.data(), sizeof pk) == 0;
  brisel::secure_wipe(pk, sizeof pk);
  return same;
}

}  // namespace

brisel::Result<void, std::string> check_identifier(std::string_view text, std::string_view label) {
  if (records::is_store_identifier(text)) return {};
  return Err(fmt::format("The {} identifier is invalid.", label));
}

// Reads the big-endian 16-bit value in bytes 2 and 3 without decoding the rest. Bytes 00 01 00 01
// pass, 00 01 00 03 are reported as unsupported and 00 01 00 08 as malformed.
brisel::Result<void, std::string> check_key_package_ciphersuite(brisel::ByteView key_package) {
  if (key_package.size() < 4) return Err(std::string("The received MLS key package is malformed."));
  const unsigned suite = (unsigned{key_package[2]} << 8) | key_package[3];
  if (suite == 0x0001) return {};
  if (suite >= 0x0002 && suite <= 0x0007) {
    return Err(std::string("The received key package uses an unsupported ciphersuite."));
  }
  return Err(std::string("The received MLS key package is malformed."));
}

bool provider_entries_malformed(const std::vector<ProviderEntry>& entries) {
  for (const auto& e : entries) {
    if (e.key.empty() || e.value.empty() || !is_one_json_text(e.value.view())) return true;
  }
  return false;
}

brisel::Result<PersistentMlsState, std::string> decode_mls_provider_snapshot(brisel::ByteView snapshot) {
  if (snapshot.empty() || snapshot.size() > kMaxMlsProviderStateBytes) {
    return Err(std::string("The saved MLS provider snapshot has an unsupported size; it was preserved."));
  }
  auto decoded = read_persistent_mls_state({reinterpret_cast<const char*>(snapshot.data()), snapshot.size()});
  if (!decoded) return Err(std::string("The saved MLS provider state is invalid; it was preserved."));
  auto& state = *decoded;
  if (auto c = check_identifier(state.identity_id, "snapshot identity"); !c) return Err(c.error());
  if (auto c = check_identifier(state.device_id, "snapshot device"); !c) return Err(c.error());
  auto identity = brisel::typed_key_from_text(state.identity_id);
  if (!identity) return Err(std::string("The saved MLS identity is malformed; it was preserved."));
  auto device = brisel::typed_key_from_text(state.device_id);
  if (!device) return Err(std::string("The saved MLS device is malformed; it was preserved."));
  if (state.signing_seed.size() != 32) {
    return Err(std::string("The saved MLS signing seed is invalid; it was preserved."));
  }
  if (state.version != 2 || state.provider_entries.size() > kMaxProviderEntries ||
      identity->first != brisel::CRYPTO_KIND_BRS0 || device->first != brisel::CRYPTO_KIND_BRS0) {
    return Err(std::string(kInconsistent));
  }
  // The device id must be the public half of the signing seed, so a snapshot that pairs a seed
  // with some other device's id is refused.
  if (!public_key_matches_seed(state.signing_seed, device->second)) return Err(std::string(kInconsistent));
  {
    // The views point into state.provider_entries, which must not change while the set lives.
    // Duplicates are sought before malformed entries, so two empty keys are reported as
    // duplicates.
    std::set<std::string_view> keys;
    for (const auto& e : state.provider_entries) {
      const std::string_view key(reinterpret_cast<const char*>(e.key.data()), e.key.size());
      if (!keys.insert(key).second) {
        return Err(std::string("The saved MLS provider state contains duplicate storage keys; it was preserved."));
      }
    }
  }
  if (provider_entries_malformed(state.provider_entries)) {
    return Err(std::string("The saved MLS provider storage contains a malformed value; it was preserved."));
  }
  for (const auto& [peer, packages] : state.pending_key_packages) {
    if (auto c = check_identifier(peer, "key-package peer"); !c) return Err(c.error());
    if (packages.size() > kMaxKeyPackagesPerPeer) {
      return Err(std::string("The saved key-package pool exceeds its supported capacity; it was preserved."));
    }
    // The set is fresh for each peer: an id may occur once per peer, and the same id under two
    // peers is accepted.
    std::set<std::string_view> ids;
    for (const auto& p : packages) {
      if (auto c = check_identifier(p.id, "key package"); !c) return Err(c.error());
      if (p.bytes.empty() || p.bytes.size() > kMaxKeyPackageBytes || !ids.insert(p.id).second) {
        return Err(std::string("The saved key-package pool is malformed; it was preserved."));
      }
      // Runs before the full decode, so a package of another known suite gets the message about
      // its ciphersuite rather than a general one.
      if (auto c = check_key_package_ciphersuite(p.bytes); !c) return Err(c.error());
      if (!mls::decode_key_package(mls::BytesView(p.bytes.data(), p.bytes.size()))) {
        return Err(std::string("The saved one-time key package is malformed; it was preserved."));
      }
    }
  }
  // state is a reference into decoded, so without std::move the return would not move from it.
  return std::move(state);
}

}  // namespace zantle::secure_store
