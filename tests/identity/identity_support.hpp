#pragma once
// Fixtures of the identity tests: authorizations, identities with devices, fixed clocks, and
// signing of arbitrary roster bodies (older versions included) the way a peer would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "src/identity/device_credential.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/identity/unix_clock.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

struct RootKeyAuthorizationTestAccess {
  static RootKeyAuthorization make() { return RootKeyAuthorization(); }
};

namespace identity_testing {

inline constexpr std::int64_t kNow = 1'800'000'000;

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t start = kNow)
      : now_(std::make_shared<std::atomic<std::int64_t>>(start)), scoped_([n = now_] { return n->load(); }) {}
  void set(std::int64_t t) { now_->store(t); }
  void advance(std::int64_t s) { now_->fetch_add(s); }
  std::int64_t now() const { return now_->load(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
  ScopedUnixClock scoped_;
};

inline std::string b64(brisel::ByteView b) { return brisel::encode_base64url(b); }
inline std::string b64_of(std::size_t n, std::uint8_t fill) { return b64(brisel::Bytes(n, fill)); }

// A new identity and its first device.
inline LocalDeviceKeys new_identity() {
  auto keys = generate_identity_keys(RootKeyAuthorizationTestAccess::make());
  EXPECT_TRUE(keys.has_value()) << keys.error();
  return std::move(*keys);
}

inline LocalDeviceKeys new_device(const LocalDeviceKeys& identity) {
  auto keys = create_device_keys(identity.identity_keypair.view());
  EXPECT_TRUE(keys.has_value()) << keys.error();
  return std::move(*keys);
}

inline DeviceRosterEntry entry_of(const LocalDeviceKeys& device) { return DeviceRosterEntry{device.device_credential, {}, {}}; }

// A well-formed sync-key envelope of an epoch (content is random, shape is right).
inline DeviceSyncKeyEnvelope shaped_envelope(std::uint64_t epoch) {
  return DeviceSyncKeyEnvelope{1, 0, epoch, b64_of(32, 7), b64_of(32, 8), b64_of(24, 9), b64_of(48, 10)};
}

// Signs any body as it stands (version and time stamp untouched), as an older signer would.
inline SignedDeviceRoster sign_raw(const LocalDeviceKeys& identity, const DeviceRosterBody& body) {
  auto pair = parse_keypair_text(identity.identity_keypair.view());
  auto message = device_roster_signing_bytes(body);
  EXPECT_TRUE(message.has_value());
  auto sig = sign_with_root_key(*pair, *message);
  EXPECT_TRUE(sig.has_value());
  return SignedDeviceRoster{body, brisel::typed_key_display(*sig)};
}

// Re-signs a credential body with the identity's root key.
inline void resign(const LocalDeviceKeys& identity, DeviceCredential& credential) {
  auto pair = parse_keypair_text(identity.identity_keypair.view());
  auto message = device_credential_signing_bytes(credential.body);
  auto sig = sign_with_root_key(*pair, *message);
  credential.root_signature = brisel::typed_key_display(*sig);
}

inline DeviceRosterBody body_of(const LocalDeviceKeys& identity, std::vector<DeviceRosterEntry> entries,
                                std::uint64_t revision = 1) {
  DeviceRosterBody body;
  body.version = 3;
  body.identity_id = identity.identity_id;
  body.revision = revision;
  body.devices = std::move(entries);
  return body;
}

// Device `d`'s address book under `roster`, with `sync_key` and no contacts.
inline AddressBook book_of(const LocalDeviceKeys& d, const SignedDeviceRoster& roster,
                           const brisel::SecretBytes& sync_key) {
  AddressBook b;
  b.identity_id = d.identity_id;
  b.device_id = d.device_id;
  b.device_keypair = d.device_keypair.clone();
  b.device_encryption_key = d.device_encryption_key.clone();
  b.device_credential = d.device_credential;
  b.device_roster = roster;
  b.sync_key = SecretString(brisel::encode_base64url(sync_key.view()));
  return b;
}

}  // namespace identity_testing
}  // namespace zantle
