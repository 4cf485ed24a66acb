/*
 * Turns message content into the byte strings that are signed, tagged and encrypted, and converts
 * between framed content and encrypted private messages. The same to-be-signed encoding feeds
 * signing, verification and the membership tag, so a change to it affects all three. Sealing
 * encrypts the content first and then the sender data, whose key depends on that ciphertext;
 * opening runs the other way round. Both directions advance the secret tree they are given, and
 * opening leaves the signature check to its caller.
 */
#include "mls/framing.hpp"

#include <sodium.h>

#include <algorithm>

namespace mls {

void wipe_application_data(FramedContent& content) {
  // Only the raw byte alternative is cleared; proposals and commits are left alone. The buffer
  // keeps its size and reads as zeros.
  if (auto* app = std::get_if<Bytes>(&content.body); app && !app->empty()) sodium_memzero(app->data(), app->size());
}

// The wire format is part of the input, so a signature made for a public message does not verify
// on a private one. The result is kept in a secret buffer because the content may be application
// plaintext.
SecretBytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context) {
  Writer w;
  w.u16(kMls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  put(w, content);
  // Member and new-member-commit senders also sign the group context, which ties the signature to
  // one group state. Signer and verifier must therefore use the context of the same epoch.
  if (content.sender.type == SenderType::member || content.sender.type == SenderType::new_member_commit)
    put(w, context);
  return w.take_secret();
}

Bytes sign_framed_content(const Signer& signer, WireFormat wire_format, const FramedContent& content,
                          const GroupContext& context) {
  return signer.sign_with_label("FramedContentTBS", framed_content_tbs(wire_format, content, context).view());
}

bool verify_framed_content(BytesView signature_key, WireFormat wire_format, const FramedContent& content,
                           const GroupContext& context, BytesView signature) {
  return verify_with_label(signature_key, "FramedContentTBS", framed_content_tbs(wire_format, content, context).view(),
                           signature);
}

// The tag covers the signed content plus the auth data, so message.auth must be complete before
// this is called.
Bytes membership_tag(BytesView membership_key, const PublicMessage& message, const GroupContext& context) {
  Writer w;
  w.raw(framed_content_tbs(WireFormat::public_message, message.content, context).view());
  put(w, message.auth, message.content.content_type());
  return mac(membership_key, w.bytes());
}

namespace {
// These fields travel unencrypted in the PrivateMessage; as AAD, a change to any of them makes the
// content fail to decrypt.
Bytes content_aad(BytesView group_id, std::uint64_t epoch, ContentType type, BytesView authenticated_data) {
  Writer w;
  w.vec(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(type));
  w.vec(authenticated_data);
  return w.take();
}
Bytes sender_data_aad(BytesView group_id, std::uint64_t epoch, ContentType type) {
  Writer w;
  w.vec(group_id);
  w.u64(epoch);
  w.u8(static_cast<std::uint8_t>(type));
  return w.take();
}
}  // namespace

// Takes one key from the tree even if a later step fails, so callers pass a copy and keep it only
// on success.
Result<PrivateMessage> protect(const FramedContent& content, const FramedContentAuthData& auth, SecretTree& tree,
                               BytesView sender_data_secret, std::size_t padding) {
  if (content.sender.type != SenderType::member) return fail(Errc::not_allowed, "only members send PrivateMessages");
  const ContentType type = content.content_type();
  auto next = tree.next_key(content.sender.index, type);
  if (!next) return std::unexpected(next.error());
  auto& [generation, kn] = *next;
  // Four random bytes are XORed into the start of the nonce and sent inside the sender data.
  // Should a generation ever be used twice, the nonces would still very likely differ.
  const Bytes guard = random_bytes(4);
  for (int i = 0; i < 4; ++i) kn.nonce.data()[i] ^= guard[i];

  Writer pt;
  if (const auto* app = std::get_if<Bytes>(&content.body)) pt.vec(*app);
  else if (const auto* prop = std::get_if<Proposal>(&content.body)) put(pt, *prop);
  else put(pt, std::get<Commit>(content.body));
  // The plaintext is body, auth data, then zero padding; the reader treats whatever follows the
  // auth data as padding.
  put(pt, auth, type);
  pt.raw(Bytes(padding, 0));
  if (!pt.ok()) return fail(Errc::invalid_argument, "message content too large");
  SecretBytes plaintext = pt.take_secret();

  PrivateMessage out;
  out.group_id = content.group_id;
  out.epoch = content.epoch;
  out.content_type = type;
  out.authenticated_data = content.authenticated_data;
  auto ciphertext = aead_seal(kn.key.view(), kn.nonce.view(),
                              content_aad(out.group_id, out.epoch, type, out.authenticated_data), plaintext.view());
  if (!ciphertext) return std::unexpected(ciphertext.error());
  out.ciphertext = std::move(*ciphertext);

  Writer sd;
  sd.u32(content.sender.index);
  sd.u32(generation);
  sd.raw(guard);
  // The key comes from the finished ciphertext, so the content must be sealed first. The sealed
  // sender data is 12 bytes, for leaf, generation and guard, plus a 16-byte tag.
  KeyAndNonce sdk = sender_data_key_nonce(sender_data_secret, out.ciphertext);
  auto sender_data =
      aead_seal(sdk.key.view(), sdk.nonce.view(), sender_data_aad(out.group_id, out.epoch, type), sd.bytes());
  if (!sender_data) return std::unexpected(sender_data.error());
  out.encrypted_sender_data = std::move(*sender_data);
  return out;
}

Result<Unprotected> unprotect(const PrivateMessage& message, SecretTree& tree, BytesView sender_data_secret,
                              const RatchetLimits& limits) {
  KeyAndNonce sdk = sender_data_key_nonce(sender_data_secret, message.ciphertext);
  auto sender_data = aead_open(sdk.key.view(), sdk.nonce.view(),
                               sender_data_aad(message.group_id, message.epoch, message.content_type),
                               message.encrypted_sender_data);
  if (!sender_data) return fail(Errc::decryption_failed, "sender data does not decrypt");
  Reader sr(sender_data->view());
  const std::uint32_t leaf = sr.u32();
  const std::uint32_t generation = sr.u32();
  const BytesView guard = sr.raw(4);
  // Requires exactly 12 bytes, and must pass before guard is indexed below.
  if (!sr.finished()) return fail(Errc::malformed, "sender data");

  // The key is consumed here; callers that must survive a forged message work on a copy of the tree.
  auto kn = tree.key_for(leaf, message.content_type, generation, limits);
  if (!kn) return std::unexpected(kn.error());
  for (int i = 0; i < 4; ++i) kn->nonce.data()[i] ^= guard[i];
  auto plaintext = aead_open(
      kn->key.view(), kn->nonce.view(),
      content_aad(message.group_id, message.epoch, message.content_type, message.authenticated_data),
      message.ciphertext);
  if (!plaintext) return fail(Errc::decryption_failed, "content does not decrypt");

  Unprotected out;
  ApplicationDataWipe wipe_on_failure(out.content);
  out.generation = generation;
  out.content.group_id = message.group_id;
  out.content.epoch = message.epoch;
  // The message itself names no sender; the leaf comes from the decrypted sender data and is
  // proven only when the caller verifies the signature.
  out.content.sender = Sender{SenderType::member, leaf};
  out.content.authenticated_data = message.authenticated_data;
  Reader r(plaintext->view());
  // The type was part of the AAD, so at this point it is known to be the one the content was
  // sealed with.
  switch (message.content_type) {
    case ContentType::application: out.content.body = r.vec(); break;
    case ContentType::proposal: { Proposal p; get(r, p); out.content.body = std::move(p); break; }
    case ContentType::commit: { Commit c; get(r, c); out.content.body = std::move(c); break; }
  }
  get(r, out.auth, message.content_type);
  if (!r.ok()) return fail(Errc::malformed, "private message content");
  const BytesView padding = r.raw(r.remaining());
  if (std::any_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b != 0; }))
    return fail(Errc::malformed, "non-zero padding");
  // Moving empties the body vector in out, so the guard bound to out.content finds nothing to
  // clear and the returned data stays intact.
  Unprotected done = std::move(out);
  return done;
}

}  // namespace mls
