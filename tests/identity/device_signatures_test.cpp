// Device-key signatures and the MLS member checks that bind a pairwise group to its device pair.
#include <gtest/gtest.h>

#include "src/conversations/member_checks.hpp"
#include "src/identity/device_signatures.hpp"
#include "tests/identity/identity_support.hpp"

namespace zantle {
namespace {

using namespace identity_testing;

// Both devices belong to one identity, which lets the tests show that signatures are bound to a
// single device and not just to the identity.
class DeviceSignatureTest : public ::testing::Test {
 protected:
  FakeClock clock;
  LocalDeviceKeys identity = new_identity();
  LocalDeviceKeys second = new_device(identity);
  brisel::Bytes body = brisel::Bytes(100, 'b');

  // Takes the key pair and the credential from the same device, as the signer requires. The
  // identity is always the fixture's own, so keys made under another identity would not fit.
  brisel::Result<std::string, std::string> sign(const LocalDeviceKeys& keys, brisel::ByteView b,
                                                std::string_view label = kRichOfferSignatureLabel) {
    return sign_as_authorized_device(identity.identity_id, keys.device_keypair.view(), keys.device_credential, b, label);
  }
};

TEST_F(DeviceSignatureTest, SignsAndVerifiesUnderItsLabelOnly) {
  auto sig = sign(identity, body);
  ASSERT_TRUE(sig.has_value()) << sig.error();
  EXPECT_EQ(*verify_device_signature(identity.device_id, body, *sig, kRichOfferSignatureLabel), true);
  // The label is part of what is checked: the same body and signature give false under another
  // label or an empty one, so a signature made for one purpose cannot be used for another.
  EXPECT_EQ(*verify_device_signature(identity.device_id, body, *sig, kGroupMembershipSignatureLabel), false);
  EXPECT_EQ(*verify_device_signature(identity.device_id, body, *sig, ""), false);
  EXPECT_EQ(*verify_device_signature(second.device_id, body, *sig, kRichOfferSignatureLabel), false);
  // The label lengths are fixed here because a changed label would stop existing signatures from
  // verifying.
  EXPECT_EQ(kRichOfferSignatureLabel.size(), 32u);
  EXPECT_EQ(kGroupMembershipSignatureLabel.size(), 27u);
}

TEST_F(DeviceSignatureTest, BodyAndSignatureLimits) {
  // The limit is inclusive: a body of exactly this size can be signed and verified, and one byte
  // more is refused.
  const brisel::Bytes max(kMaxDeviceSignedBodyBytes, 'x');
  auto sig = sign(identity, max);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*verify_device_signature(identity.device_id, max, *sig, kRichOfferSignatureLabel), true);
  const brisel::Bytes over(kMaxDeviceSignedBodyBytes + 1, 'x');
  const std::string refused = "The rich offer does not match an authorized local device.";
  EXPECT_EQ(sign(identity, over).error(), refused);
  // An empty body is refused with the same text as an oversized one, so callers cannot tell the
  // two apart by the error.
  EXPECT_EQ(sign(identity, {}).error(), refused);
  EXPECT_EQ(*verify_device_signature(identity.device_id, over, *sig, kRichOfferSignatureLabel), false);
  // Oversized signature texts are false without being parsed.
  EXPECT_EQ(*verify_device_signature(identity.device_id, body, std::string(1025, '*'), kRichOfferSignatureLabel), false);
  // At 1024 characters the text is still parsed and reported as malformed; at 1025 it is false
  // without parsing. The two kinds of result mark the exact limit.
  EXPECT_EQ(verify_device_signature(identity.device_id, body, std::string(1024, '*'), kRichOfferSignatureLabel).error(),
            "The rich-offer device signature is malformed.");
  EXPECT_EQ(verify_device_signature("BRS0:*", body, *sig, kRichOfferSignatureLabel).error(),
            "The rich-offer device public key is malformed.");
}

TEST_F(DeviceSignatureTest, AnotherDevicesKeyIsRefusedForEitherCaller) {
  for (auto label : {kRichOfferSignatureLabel, kGroupMembershipSignatureLabel}) {
    // The key belongs to the second device and the credential to the first. Sharing an identity is
    // not enough: the key has to be the one the credential names. The error speaks of a rich offer
    // under both labels.
    auto got = sign_as_authorized_device(identity.identity_id, second.device_keypair.view(), identity.device_credential,
                                         body, label);
    EXPECT_EQ(got.error(), "The rich offer does not match an authorized local device.");
  }
}

// ---- member checks ----

class MemberCheckTest : public DeviceSignatureTest {
 protected:
  // The peer has an identity of its own and is not another device of the local one.
  LocalDeviceKeys peer = new_identity();
  std::string local_device = identity.device_id;

  // The second argument is the device at the other end of the pair: the peer's claim names the
  // local device, and the local claim names the peer's.
  MlsIdentityClaim claim_of(const LocalDeviceKeys& k, std::string_view intended) {
    return MlsIdentityClaim{2, k.identity_id, k.device_id, std::string(intended)};
  }
  // A device id is the text form of its public key, so the raw key bytes can be read back from it.
  // The id must be well formed, because the parse result is used directly.
  static brisel::Bytes key_bytes(const LocalDeviceKeys& k) {
    return brisel::typed_from_text<brisel::PublicKey>(k.device_id)->value.bytes;
  }
  // Owns the claim text and the key. The views passed to the check only point into these, so the
  // members have to outlive the call.
  struct Member {
    bool basic = true;
    std::string identity;
    brisel::Bytes key;
  };
  Member member(const MlsIdentityClaim& c, brisel::Bytes key) {
    return Member{true, write_mls_identity_claim(c)->str(), std::move(key)};
  }
  brisel::Result<void, std::string> require(const std::vector<Member>& members) {
    std::vector<MlsMemberView> views;
    for (const auto& m : members)
      views.push_back({m.basic, {reinterpret_cast<const std::uint8_t*>(m.identity.data()), m.identity.size()}, m.key});
    // The expected side is always the peer with its own credential, so each test varies only the
    // list of members.
    return require_peer_member(views, peer.identity_id, peer.device_id, local_device, peer.device_credential);
  }
};

TEST_F(MemberCheckTest, MemberCredentialSteps) {
  const auto key = key_bytes(peer);
  const auto check = [&](const MlsIdentityClaim& c, brisel::ByteView k, const DeviceCredential& cred) {
    return check_member_credential(c, k, peer.identity_id, peer.device_id, local_device, cred);
  };
  EXPECT_TRUE(check(claim_of(peer, local_device), key, peer.device_credential).has_value());
  EXPECT_TRUE(check(claim_of(peer, local_device), {}, peer.device_credential).has_value());  // no key comparison
  const std::string unauthorized = "The MLS member is not authorized by the expected Zantle identity.";
  auto v1 = claim_of(peer, local_device);
  v1.version = 1;
  EXPECT_EQ(check(v1, key, peer.device_credential).error(), unauthorized);
  // The claim is the peer's own but names another device as its partner, so it cannot be used in
  // this pairwise group.
  EXPECT_EQ(check(claim_of(peer, "someone else"), key, peer.device_credential).error(), unauthorized);
  auto tampered = peer.device_credential;
  // The credential's body no longer fits its root signature. This gives the same text as a wrong
  // claim, while key differences below have a text of their own.
  tampered.body.issued_at_unix += 1;
  EXPECT_EQ(check(claim_of(peer, local_device), key, tampered).error(), unauthorized);
  EXPECT_EQ(check(claim_of(peer, local_device), key_bytes(identity), peer.device_credential).error(),
            "The MLS member signature key differs from its root-authorized device key.");
  auto shorter = key;
  // A correct but shortened key must be refused too, so the comparison has to cover the length and
  // not only the bytes both have.
  shorter.pop_back();
  EXPECT_EQ(check(claim_of(peer, local_device), shorter, peer.device_credential).error(),
            "The MLS member signature key differs from its root-authorized device key.");
}

TEST_F(MemberCheckTest, PeerMembershipWalk) {
  const auto own = member(claim_of(identity, peer.device_id), key_bytes(identity));
  const auto good_peer = member(claim_of(peer, local_device), key_bytes(peer));
  // The local member is in the list as well and does not match the peer. That is allowed as long
  // as the peer is found.
  EXPECT_TRUE(require({own, good_peer}).has_value());
  EXPECT_EQ(require({own}).error(), "The expected root-authorized peer is not a member of this MLS group.");
  auto non_basic = own;
  non_basic.basic = false;
  // The peer comes first here and is good, yet the group is refused: the walk must look at every
  // member and not stop once the peer is found.
  EXPECT_EQ(require({good_peer, non_basic}).error(), "The MLS group contains an unsupported credential.");
  auto garbage = own;
  garbage.identity = "{not json";
  EXPECT_EQ(require({garbage, good_peer}).error(), "The MLS group contains an invalid Zantle member credential.");
  const auto wrong_key = member(claim_of(peer, local_device), key_bytes(identity));
  // A second member claims to be the peer but holds another key. One good match does not excuse
  // it.
  EXPECT_EQ(require({own, good_peer, wrong_key}).error(),
            "The MLS member signature key differs from its root-authorized device key.");
}

}  // namespace
}  // namespace zantle
