#pragma once
// Epoch key schedule, transcript hashes, and the secret tree with its per-sender hash ratchets.
#include <map>

#include "mls/messages.hpp"

namespace mls {

struct EpochSecrets {
  SecretBytes welcome_secret;  // only when derived from a joiner secret
  SecretBytes epoch_secret;
  SecretBytes sender_data_secret, encryption_secret, exporter_secret, external_secret, confirmation_key,
      membership_key, resumption_psk, epoch_authenticator, init_secret;
};

SecretBytes joiner_secret(BytesView previous_init_secret, BytesView commit_secret, const GroupContext& context);
// From joiner_secret and psk_secret (an all-zero Nh vector when there are no PSKs).
EpochSecrets derive_epoch_secrets(BytesView joiner, BytesView psk_secret, const GroupContext& context);
EpochSecrets epoch_secrets_from_epoch_secret(SecretBytes epoch_secret);
struct KeyAndNonce {
  SecretBytes key;
  SecretBytes nonce;
};
KeyAndNonce welcome_key_nonce(BytesView welcome_secret);
// At most 255 * Nh bytes; longer is invalid_argument.
Result<SecretBytes> mls_exporter(BytesView exporter_secret, BytesView label, BytesView context, std::size_t length);
Result<Bytes> external_public_key(BytesView external_secret);

Bytes confirmed_transcript_hash(BytesView interim_before, WireFormat wire_format, const FramedContent& content,
                                BytesView signature);
Bytes interim_transcript_hash(BytesView confirmed, BytesView confirmation_tag);

KeyAndNonce sender_data_key_nonce(BytesView sender_data_secret, BytesView ciphertext);

// One hash ratchet (handshake or application) of one sender.
struct SkippedKey {
  std::uint32_t generation = 0;
  SecretBytes key, nonce;
};
struct HashRatchet {
  std::uint32_t next_generation = 0;
  SecretBytes secret;  // chain secret of next_generation
  std::vector<SkippedKey> retained;
};

struct RatchetLimits {
  std::uint32_t out_of_order_tolerance = 5;
  std::uint32_t maximum_forward_distance = 1000;
};

// Node secrets are derived lazily and each one is erased once its children exist.
class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(BytesView encryption_secret, std::uint32_t leaf_count);
  std::uint32_t leaf_count() const { return leaf_count_; }

  // Key for the next own message; the ratchet moves past it.
  Result<std::pair<std::uint32_t, KeyAndNonce>> next_key(std::uint32_t leaf, ContentType type);
  // Key for a received generation; each key is handed out once.
  Result<KeyAndNonce> key_for(std::uint32_t leaf, ContentType type, std::uint32_t generation,
                              const RatchetLimits& limits);
  // Key at a generation without consuming anything (test vectors).
  Result<KeyAndNonce> peek(std::uint32_t leaf, ContentType type, std::uint32_t generation);

  SecretTree clone() const;
  void put(Writer&) const;
  static Result<SecretTree> get(Reader&);

 private:
  Result<HashRatchet*> ratchet(std::uint32_t leaf, ContentType type);
  std::uint32_t leaf_count_ = 0;
  std::map<std::uint32_t, SecretBytes> node_secrets_;
  std::map<std::uint32_t, std::pair<HashRatchet, HashRatchet>> leaves_;  // handshake, application
};

}  // namespace mls
