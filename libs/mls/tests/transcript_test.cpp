// The creator's first commit gives the epoch-1 transcript hashes any implementation of the
// protocol computes: recomputed here from the commit's own bytes with libsodium alone.
#include <sodium.h>

#include "group_test_access.hpp"
#include "mls/mls.hpp"
#include "vector_util.hpp"

namespace mls::test {
namespace {

constexpr std::uint64_t kTranscriptNow = 1'800'000'000;

// The parts are hashed as one continuous stream, so {a, b} gives the digest of a || b with nothing
// between them. Callers must therefore supply any length byte the encoding needs as a part of its
// own.
Bytes sha256_of(std::initializer_list<BytesView> parts) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (BytesView p : parts) crypto_hash_sha256_update(&st, p.data(), p.size());
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&st, out.data());
  return out;
}
// The streaming calls take the key length explicitly, so the key need not have the fixed size that
// the one-shot libsodium call expects.
Bytes hmac_of(BytesView key, BytesView data) {
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}
Bytes copy(BytesView v) { return Bytes(v.begin(), v.end()); }

TEST(MlsTranscript, CreatorsFirstCommitFollowsFromTheEpochZeroConfirmationTag) {
  const Signer alice = *Signer::from_seed(Bytes(32, 1)), bob = *Signer::from_seed(Bytes(32, 2));
  MemoryStorage alice_storage, bob_storage;
  auto kp = decode_key_package(*create_key_package(bob_storage, bob, {CredentialType::basic, {'b'}, {}}, {kTranscriptNow}));
  ASSERT_TRUE(kp);
  auto group = Group::create(alice_storage, Bytes(16, 7), alice, {CredentialType::basic, {'a'}, {}}, {}, kTranscriptNow);
  ASSERT_TRUE(group);
  // Taken while the group is still at epoch 0: after the merge below the state holds the epoch 1
  // key, which could not reproduce the epoch 0 tag.
  const Bytes confirmation_key_0 = copy(GroupTestAccess::state(*group).confirmation_key.view());
  auto pending = group->add_members(alice, std::span(&*kp, 1));
  ASSERT_TRUE(pending);
  // Both messages are copied out before the merge, so the checks below do not depend on what
  // merging does to the pending commit.
  const Bytes commit = pending->get().commit_message;
  const MlsMessage welcome = pending->get().welcome;
  ASSERT_TRUE(group->merge_pending_commit(alice_storage));
  auto staged = StagedWelcome::stage(bob_storage, welcome, {});
  ASSERT_TRUE(staged) << staged.error().detail;
  auto joined = std::move(*staged).install(bob_storage);
  ASSERT_TRUE(joined);

  // Epoch 0: empty confirmed transcript, its confirmation tag MAC(confirmation_key, ""), and the
  // interim hash Hash(confirmed || InterimTranscriptHashInput{confirmation_tag<V>}).
  const Bytes tag_0 = hmac_of(confirmation_key_0, {});
  // The confirmed hash of epoch 0 is empty and adds no bytes, leaving only the tag behind its
  // length byte, 0x20 = 32.
  const Bytes interim_0 = sha256_of({Bytes{0x20}, tag_0});

  // MLSMessage{version, wire_format, PublicMessage{FramedContent, signature<V>, confirmation_tag<V>,
  // membership_tag<V>}}: both tags are 32 bytes behind a one-byte length, the signature 64 behind two.
  ASSERT_GT(commit.size(), 4u + 66 + 66);
  // Protocol version 1, then wire format 1 (public message), two bytes each. The hash input starts
  // at the second pair, hence the offset 2 below.
  ASSERT_EQ(Bytes(commit.begin(), commit.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x01}));
  // 66 = 2 * (1 + 32), so this is the length byte of the confirmation tag; the membership tag's
  // length byte follows 33 bytes later.
  const std::size_t tags_at = commit.size() - 66;
  ASSERT_EQ(commit[tags_at], 0x20);
  ASSERT_EQ(commit[tags_at + 33], 0x20);
  // A length above 63 needs the two-byte form: 0x40 0x40 is prefix 01 with the value 0x0040 = 64.
  // The signature field thus fills the 66 bytes just before the tags.
  ASSERT_EQ(commit[tags_at - 66], 0x40);
  ASSERT_EQ(commit[tags_at - 65], 0x40);
  // ConfirmedTranscriptHashInput = wire_format || FramedContent || signature<V>.
  const BytesView input = BytesView(commit).subspan(2, tags_at - 2);
  const Bytes confirmation_tag_1 = copy(BytesView(commit).subspan(tags_at + 1, 32));
  const Bytes confirmed_1 = sha256_of({interim_0, input});
  // The new interim hash covers the tag with its length byte, just as for epoch 0, but not the
  // membership tag.
  const Bytes interim_1 = sha256_of({confirmed_1, Bytes{0x20}, confirmation_tag_1});

  // The creator reached epoch 1 by merging and the joiner through the Welcome, and both must hold
  // the same hashes.
  for (const Group* g : {&*group, &*joined}) {
    const Group::State& s = GroupTestAccess::state(*g);
    EXPECT_EQ(s.context.epoch, 1u);
    EXPECT_EQ(s.context.confirmed_transcript_hash, confirmed_1);
    EXPECT_EQ(s.interim_transcript_hash, interim_1);
    // This ties the member's own epoch 1 key to the tag sent in the commit, which the hash
    // comparisons alone would not show.
    EXPECT_EQ(hmac_of(s.confirmation_key.view(), confirmed_1), confirmation_tag_1);
  }
}

}  // namespace
}  // namespace mls::test
