// A new device applies its device link: the grant is accepted and the bootstrap the issuing device
// sealed under the device-sync key opens to its root-signed card, checked against the grant, the
// applied state and the fetched roster. A bootstrap one checkpoint off, too large, or a link of
// another version is refused.
#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/device_sync/snapshot_sealing.hpp"
#include "src/identity/roster_maintenance.hpp"
#include "src/records/record_json.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;

class PairingBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_key = brisel::SecretBytes(brisel::Bytes(32, 0x42));
    record_key = brisel::SecretBytes(brisel::Bytes(32, 0x52));
    roster = *create_initial_sync_roster(root.identity_keypair.view(), root.device_credential, sync_key);
    auto invitation = issue_pairing_invitation(root.identity_keypair.view(), roster);
    ASSERT_TRUE(invitation) << invitation.error();
    auto p = build_pairing_request(*invitation);
    ASSERT_TRUE(p) << p.error();
    pending.emplace(std::move(*p));
    auto g = issue_pairing_grant(root.identity_keypair.view(), roster, pending->request, sync_key, record_key,
                                 SyncFloors{{root.device_id, 5}});
    ASSERT_TRUE(g) << g.error();
    grant = *g;
  }
  PendingPairing pending_copy() const {
    return PendingPairing{pending->request, pending->device_keypair.clone(), pending->encryption_secret_key.clone()};
  }
  const SignedDeviceRoster& fetched() const { return grant.body.roster; }
  // The issuing device's bootstrap at `sequence`, as the link carries it.
  EncryptedDeviceSnapshot bootstrap(std::uint64_t sequence) {
    ContactShareCard card{2, root.identity_id, "ZZZ0", "", "", brisel::encode_base64url(record_key.view()), fetched(), ""};
    EXPECT_TRUE(sign_contact_card_fields(card, root.identity_keypair.view()));
    PairingBootstrapPayload payload{2, std::string(kPairingBootstrapKind), root.identity_id, root.device_id,
                                    fetched().body.sync_epoch, sequence, *encode_contact_card_text(card)};
    auto json = records::encode_record_compact(payload);
    auto sealed = seal_device_snapshot(root.identity_id, root.device_id, fetched().body.sync_epoch, sequence, sync_key,
                                       json->bytes());
    EXPECT_TRUE(sealed) << sealed.error();
    return *records::decode_record_json<EncryptedDeviceSnapshot>(*sealed);
  }

  FakeClock clock;
  LocalDeviceKeys root = new_identity();
  brisel::SecretBytes sync_key;
  brisel::SecretBytes record_key;
  SignedDeviceRoster roster;
  std::optional<PendingPairing> pending;
  PairingGrant grant;
};

TEST_F(PairingBootstrap, LinkWithBootstrapGivesTheCard) {
  auto applied = apply_device_link(pending_copy(), PairingLink{1, grant, bootstrap(5)}, fetched());
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_TRUE(applied->card);
  EXPECT_EQ(applied->card->identity_id, root.identity_id);
  EXPECT_EQ(applied->card->display_name, "ZZZ0");
  EXPECT_EQ(applied->accepted.identity_id, root.identity_id);

  auto legacy = apply_device_link(pending_copy(), PairingLink{1, grant, std::nullopt}, fetched());
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FALSE(legacy->card);
  EXPECT_EQ(apply_device_link(pending_copy(), PairingLink{2, grant, std::nullopt}, fetched()).error(),
            "The device link version is unsupported.");
}

TEST_F(PairingBootstrap, Refusals) {
  EXPECT_EQ(apply_device_link(pending_copy(), PairingLink{1, grant, bootstrap(4)}, fetched()).error(),
            "The pairing bootstrap identity, epoch, issuer or checkpoint is invalid.");
  EXPECT_EQ(apply_device_link(pending_copy(), PairingLink{1, grant, bootstrap(6)}, fetched()).error(),
            "The pairing bootstrap identity, epoch, issuer or checkpoint is invalid.");

  auto accepted = accept_pairing_grant(pending_copy(), grant, fetched());
  ASSERT_TRUE(accepted) << accepted.error();
  std::string text = write_encrypted_device_snapshot(bootstrap(5))->str();
  ASSERT_TRUE(open_pairing_bootstrap(text, grant, *accepted, fetched()));
  text.append(kMaxPairingBootstrapBytes + 1 - text.size(), ' ');
  EXPECT_EQ(open_pairing_bootstrap(text, grant, *accepted, fetched()).error(),
            "The pairing bootstrap does not match the validated local grant.");

  // Another sync key in the applied state: the bootstrap does not open.
  accepted->sync_key = SecretString(brisel::encode_base64url(brisel::Bytes(32, 0x43)));
  EXPECT_EQ(open_pairing_bootstrap(write_encrypted_device_snapshot(bootstrap(5))->str(), grant, *accepted, fetched()).error(),
            "The pairing bootstrap failed authentication.");

  // A sync key that does not decode to 32 bytes is named as such, as one sentence.
  for (const std::string& key : {std::string("not a key text"), brisel::encode_base64url(brisel::Bytes(31, 0x43))}) {
    accepted->sync_key = SecretString(key);
    EXPECT_EQ(open_pairing_bootstrap(write_encrypted_device_snapshot(bootstrap(5))->str(), grant, *accepted, fetched()).error(),
              "The protected device-sync key is malformed.")
        << key;
  }
}

}  // namespace
}  // namespace zantle
