/*
 * Builds, signs, reads and opens ENV0 envelopes: a fixed header, a body and a trailing signature.
 * On the way out, to_encrypted_data compresses and encrypts the body for one recipient, while
 * to_clear_data leaves it readable and accepts only envelopes addressed to no node; both sign
 * last. On the way in, from_signed_data parses the header and checks the signature, and the header
 * it returns is what decrypt_body or clear_body needs next. An optional network key masks the
 * nonce and both ids on the wire and is mixed into the body key, so both ends must use the same
 * one.
 */
#include "brisel-core/src/crypto/envelope/envelope.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/compression.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/panic.hpp"

namespace brisel {
namespace {

// Byte layout, each offset being the previous one plus its field's width: magic 0-3, kind 4-7,
// size 8-9, timestamp 10-17, nonce 18-41, sender 42-73, recipient 74-105. Writer and reader share
// these values, so changing one breaks exchange with nodes that use the old layout.
constexpr std::size_t kSizeOffset = 8;
constexpr std::size_t kTimestampOffset = 10;
constexpr std::size_t kNonceOffset = 18;
constexpr std::size_t kSenderOffset = 42;
constexpr std::size_t kRecipientOffset = 74;
constexpr std::size_t kIdLength = 32;
constexpr std::size_t kNonceLength = 24;

// The cryptosystem of a kind, if it suits envelopes.
APIResult<CryptoSystemPtr> envelope_crypto_system(const Crypto& crypto, const CryptoKind& kind) {
  // Passing the signature length rejects a kind whose signatures would not fit the tail, whose
  // position is counted back from the end of the data.
  return message_crypto_system(crypto, kind, kEnv0SignatureSize);
}

APIResult<void> check_id(const CryptoKind& kind, const NodeId& id) {
  // The header stores one kind for both ids, so an id of another kind would lose its own kind on
  // the wire.
  if (id.kind != kind) return Err(BriselAPIError::parse_error("invalid crypto kind for ENV0", id.kind.to_string()));
  // write_header copies the whole id into a 32-byte slot; a longer one would run into the next
  // field.
  if (id.value.size() != kIdLength)
    return Err(BriselAPIError::parse_error("invalid node_id length for ENV0", std::to_string(id.value.size())));
  return {};
}

// Returns a reference into the key, valid only as long as the key itself. A wrong length panics
// because xor_with reads up to 32 key bytes without a bounds check.
const Bytes& network_key_bytes(const SharedSecret& key) {
  if (key.value.size() != 32) panic("crypto", fmt::format("network key must be 32 bytes, not {}", key.value.size()));
  return key.value.bytes;
}

// XOR undoes itself, so the same call masks and unmasks: 0x5A with key byte 0x0F gives 0x55, and
// 0x55 with 0x0F gives 0x5A again. Both buffers must hold at least `count` bytes.
void xor_with(std::uint8_t* target, const Bytes& key, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) target[i] ^= key[i];
}

// Low byte first whatever the host's byte order: 300 (0x012C) is stored as 2C 01.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // The byte is widened before the shift; as a plain int, shifts of 32 and more would be
  // undefined.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// A node id's bytes are used directly as its public key, so key agreement and signature checks
// need no key lookup.
PublicKey id_as_key(const CryptoKind& kind, const BareNodeId& id) { return PublicKey{kind, BarePublicKey(id.view())}; }

// The header of an envelope of `n` bytes into `out`, its ids and nonce masked with the network key.
void write_header(std::uint8_t* out, const EnvelopeENV0& envelope, std::size_t n, const NetworkKey& network_key) {
  std::copy(kEnvelopeMagicEnv0.bytes.begin(), kEnvelopeMagicEnv0.bytes.end(), out);
  std::copy(envelope.crypto_kind.bytes.begin(), envelope.crypto_kind.bytes.end(), out + 4);
  // The cast keeps only the low 16 bits, so callers check n against the maximum before they get
  // here.
  put_u16(out + kSizeOffset, static_cast<std::uint16_t>(n));
  put_u64(out + kTimestampOffset, envelope.timestamp);
  std::copy(envelope.nonce.bytes.begin(), envelope.nonce.bytes.end(), out + kNonceOffset);
  std::copy(envelope.bare_sender_id.bytes.begin(), envelope.bare_sender_id.bytes.end(), out + kSenderOffset);
  std::copy(envelope.bare_recipient_id.bytes.begin(), envelope.bare_recipient_id.bytes.end(), out + kRecipientOffset);
  // Magic, kind, size and timestamp stay unmasked, so the reader can check the first three before
  // it needs the network key. Each masked field starts again at the first key byte; the nonce uses
  // 24 of the 32.
  if (network_key) {
    const Bytes& k = network_key_bytes(*network_key);
    xor_with(out + kNonceOffset, k, kNonceLength);
    xor_with(out + kSenderOffset, k, kIdLength);
    xor_with(out + kRecipientOffset, k, kIdLength);
  }
}

}  // namespace

std::string EnvelopeENV0::debug_string(bool alternate) const {
  return DebugStruct("EnvelopeENV0", alternate)
      .field_debug("crypto_kind", crypto_kind)
      .field_debug("timestamp", timestamp)
      .field_debug("nonce", nonce)
      .field_debug("bare_sender_id", bare_sender_id)
      .field_debug("bare_recipient_id", bare_recipient_id)
      .finish();
}

APIResult<EnvelopeENV0> Envelope::try_new(const Crypto& crypto, const CryptoKind& crypto_kind, std::uint64_t timestamp,
                                          const Nonce& nonce, const NodeId& sender_id, const NodeId& recipient_id) {
  auto system = envelope_crypto_system(crypto, crypto_kind);
  if (!system) return Err(system.error());
  // Checks the nonce's kind and length, on which the fixed-width copy in write_header relies.
  if (auto r = (*system)->check_nonce(nonce); !r) return Err(r.error());
  if (auto r = check_id(crypto_kind, sender_id); !r) return Err(r.error());
  if (auto r = check_id(crypto_kind, recipient_id); !r) return Err(r.error());
  return EnvelopeENV0{crypto_kind, timestamp, nonce, sender_id.value, recipient_id.value};
}

// The arguments are references and views that are still read after a suspension, so the caller
// must keep them alive until the result arrives.
boost::asio::awaitable<APIResult<Bytes>> to_encrypted_data(const EnvelopeENV0& envelope, const Crypto& crypto,
                                                           ByteView body, const SecretKey& node_secret,
                                                           const NetworkKey& network_key) {
  CryptoSystemPtr system = crypto.get(envelope.crypto_kind);
  if (!system) log_expect_failed("need to ensure only valid crypto kinds here");
  if (auto r = system->check_secret_key(node_secret); !r) co_return Err(r.error());

  // Both size checks come before any cryptographic work.
  if (body.size() + ENV0_MIN_ENVELOPE_SIZE > ENV0_MAX_ENVELOPE_SIZE)
    co_return Err(BriselAPIError::parse_error("envelope size before compression is too large",
                                              std::to_string(body.size() + ENV0_MIN_ENVELOPE_SIZE)));
  // Data that does not shrink can come out longer than the body, so passing the first size check
  // does not make the second one redundant.
  const Bytes compressed = compress_prepend_size(body);
  const std::size_t n = compressed.size() + ENV0_MIN_ENVELOPE_SIZE;
  if (n > ENV0_MAX_ENVELOPE_SIZE)
    co_return Err(BriselAPIError::parse_error("envelope size after compression is too large", std::to_string(n)));

  const CryptoGuard guard(system);
  // The recipient reaches the same secret from its own secret key and the sender's id, so no body
  // key travels in the envelope.
  auto dh = co_await guard.cached_dh(id_as_key(envelope.crypto_kind, envelope.bare_recipient_id), node_secret);
  if (!dh) co_return Err(dh.error());
  SharedSecret body_key = std::move(*dh);

  Bytes out(n, 0);
  write_header(out.data(), envelope, n, network_key);
  // This changes the local copy, not the cached secret. A receiver with another network key
  // derives a different body key.
  if (network_key) xor_with(body_key.value.bytes.data(), network_key_bytes(*network_key), 32);

  // The compressed body is encrypted straight into its place under the unmasked nonce.
  auto enc = co_await guard.crypt_b2b_no_auth(compressed, std::span<std::uint8_t>(out.data() + kEnv0HeaderSize, compressed.size()),
                                              envelope.nonce, body_key);
  if (!enc) co_return Err(enc.error());

  // Signed in place on the calling thread: one signature costs about what a hand-off to the CPU
  // pool and back costs on a busy machine, and every envelope paid both hand-offs on its way out.
  auto signed_ok = system->sign_in_place(id_as_key(envelope.crypto_kind, envelope.bare_sender_id), node_secret, out, 0,
                                         n - kEnv0SignatureSize, n - kEnv0SignatureSize);
  if (!signed_ok) co_return Err(signed_ok.error());
  co_return out;
}

// The body is neither compressed nor encrypted, so one size check is enough and no key agreement
// takes place. A network key still masks the header fields, but the body stays as it is.
APIResult<Bytes> to_clear_data(const EnvelopeENV0& envelope, const Crypto& crypto, ByteView body,
                               const SecretKey& node_secret, const NetworkKey& network_key) {
  if (!is_no_node(envelope.bare_recipient_id)) {
    return Err(BriselAPIError::generic("only an envelope to no node goes in the clear"));
  }
  CryptoSystemPtr system = crypto.get(envelope.crypto_kind);
  if (!system) return Err(BriselAPIError::generic("unsupported crypto kind"));
  if (auto r = system->check_secret_key(node_secret); !r) return Err(r.error());
  const std::size_t n = body.size() + ENV0_MIN_ENVELOPE_SIZE;
  if (n > ENV0_MAX_ENVELOPE_SIZE) return Err(BriselAPIError::parse_error("envelope size is too large", std::to_string(n)));
  Bytes out(n, 0);
  write_header(out.data(), envelope, n, network_key);
  std::copy(body.begin(), body.end(), out.begin() + kEnv0HeaderSize);
  // Signing comes last because it covers the masked header and the body. With n = 300 and a
  // 64-byte signature, bytes 0 to 235 are signed and the signature fills 236 to 299.
  auto signed_ok = system->sign_in_place(id_as_key(envelope.crypto_kind, envelope.bare_sender_id), node_secret, out, 0,
                                         n - kEnv0SignatureSize, n - kEnv0SignatureSize);
  if (!signed_ok) return Err(signed_ok.error());
  return out;
}

// The result is a view into `data`, not a copy, and is empty when the envelope has no body. The
// signature is not checked here, so call from_signed_data first.
APIResult<ByteView> Envelope::clear_body(const EnvelopeENV0& envelope, ByteView data) {
  if (!is_no_node(envelope.bare_recipient_id)) return Err(BriselAPIError::generic("the envelope's body is sealed"));
  if (data.size() < ENV0_MIN_ENVELOPE_SIZE) return Err(BriselAPIError::generic("envelope data too small"));
  return data.subspan(kEnv0HeaderSize, data.size() - ENV0_MIN_ENVELOPE_SIZE);
}

APIResult<EnvelopeENV0> Envelope::read_unverified_header(const Crypto& crypto, ByteView data,
                                                         const NetworkKey& network_key) {
  // Four bytes are enough to tell the version, so an unknown one is reported as such even when the
  // data is short. The minimum size is then checked before any fixed offset is read.
  if (data.size() < 4) return Err(BriselAPIError::generic("envelope header too small"));
  const FourCC magic(std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]});
  if (magic != kEnvelopeMagicEnv0) return Err(BriselAPIError::parse_error("unsupported envelope version", magic.to_string()));
  if (data.size() < ENV0_MIN_ENVELOPE_SIZE) return Err(BriselAPIError::generic("envelope data too small"));

  const CryptoKind kind(std::array<std::uint8_t, 4>{data[4], data[5], data[6], data[7]});
  auto system = envelope_crypto_system(crypto, kind);
  if (!system) return Err(system.error());

  // Bytes 2C 01 give 0x2C | (0x01 << 8) = 300.
  const std::size_t size = std::size_t{data[kSizeOffset]} | (std::size_t{data[kSizeOffset + 1]} << 8);
  if (size > ENV0_MAX_ENVELOPE_SIZE) return Err(BriselAPIError::parse_error("envelope too large", std::to_string(size)));
  // An exact match refuses both cut-off data and trailing bytes, which matters because the
  // signature is located from the end of the data.
  if (size != data.size())
    return Err(BriselAPIError::parse_error(
        "size doesn't match envelope size",
        fmt::format("size doesn't match envelope size: size={} data.len()={}", size, data.size())));

  EnvelopeENV0 envelope;
  envelope.crypto_kind = kind;
  envelope.timestamp = get_u64(data.data() + kTimestampOffset);
  envelope.nonce = Nonce(data.subspan(kNonceOffset, kNonceLength));
  envelope.bare_sender_id = BareNodeId(data.subspan(kSenderOffset, kIdLength));
  envelope.bare_recipient_id = BareNodeId(data.subspan(kRecipientOffset, kIdLength));
  // Only the copies in the struct are unmasked. `data` keeps its wire form, which is what the
  // signature covers.
  if (network_key) {
    const Bytes& k = network_key_bytes(*network_key);
    xor_with(envelope.nonce.bytes.data(), k, kNonceLength);
    xor_with(envelope.bare_sender_id.bytes.data(), k, kIdLength);
    xor_with(envelope.bare_recipient_id.bytes.data(), k, kIdLength);
  }

  if (envelope.bare_sender_id == envelope.bare_recipient_id)
    return Err(BriselAPIError::parse_error("bare_sender_id should not be same as bare_recipient_id",
                                           encode_base64url(envelope.bare_sender_id.view())));
  return envelope;
}

// `header` must come from the same `data`, unmasked with the right network key, since its sender
// id is the verifying key.
APIResult<void> Envelope::verify_signature(const Crypto& crypto, ByteView data, const EnvelopeENV0& header) {
  if (data.size() < ENV0_MIN_ENVELOPE_SIZE) return Err(BriselAPIError::generic("envelope data too small"));
  auto system = envelope_crypto_system(crypto, header.crypto_kind);
  if (!system) return Err(system.error());
  const std::size_t signed_len = data.size() - kEnv0SignatureSize;
  // Checked on the calling thread, as the signing is: the receive loop awaits the result before it
  // reads its next datagram, so the pool's hand-off and wake-up only added to every datagram's time.
  // In place: the signature is read where it lies.
  auto verified = (*system)->verify_in_place(id_as_key(header.crypto_kind, header.bare_sender_id), data, 0, signed_len,
                                             signed_len);
  if (!verified) return Err(verified.error());
  // A signature that does not hold is a false result, not an error of the cryptosystem, and is
  // turned into a parse error here.
  if (!*verified) {
    return Err(BriselAPIError::parse_error(
        "signature verification of envelope failed",
        typed_key_display(Signature{header.crypto_kind, BareSignature(data.subspan(signed_len))})));
  }
  return {};
}

// Nothing is awaited inside, so parsing and verification run in one go on the calling thread.
boost::asio::awaitable<APIResult<EnvelopeENV0>> Envelope::from_signed_data(const Crypto& crypto, ByteView data,
                                                                           const NetworkKey& network_key) {
  auto header = read_unverified_header(crypto, data, network_key);
  if (!header) co_return Err(header.error());
  if (auto verified = verify_signature(crypto, data, *header); !verified) co_return Err(verified.error());
  co_return std::move(*header);
}

// Expects a header that from_signed_data has accepted. The cipher carries no authentication tag,
// so a wrong key or altered bytes give garbage here, not a decryption error.
boost::asio::awaitable<APIResult<Bytes>> Envelope::decrypt_body(const EnvelopeENV0& envelope, const Crypto& crypto,
                                                                ByteView data, const SecretKey& node_secret,
                                                                const NetworkKey& network_key) {
  CryptoSystemPtr system = crypto.get(envelope.crypto_kind);
  if (!system) log_expect_failed("need to ensure only valid crypto kinds here");
  if (data.size() < ENV0_MIN_ENVELOPE_SIZE) co_return Err(BriselAPIError::generic("envelope data too small"));

  const CryptoGuard guard(system);
  auto dh = co_await guard.cached_dh(id_as_key(envelope.crypto_kind, envelope.bare_sender_id), node_secret);
  if (!dh) co_return Err(dh.error());
  SharedSecret body_key = std::move(*dh);
  if (network_key) xor_with(body_key.value.bytes.data(), network_key_bytes(*network_key), 32);

  const ByteView encrypted = data.subspan(kEnv0HeaderSize, data.size() - ENV0_MIN_ENVELOPE_SIZE);
  auto compressed = co_await guard.crypt_no_auth_unaligned(encrypted, envelope.nonce, body_key);
  if (!compressed) co_return Err(compressed.error());
  // The limit fits every body that to_encrypted_data accepts, since it requires the body plus the
  // minimum envelope size to stay within the same maximum.
  co_return decompress_size_prepended(*compressed, ENV0_MAX_ENVELOPE_SIZE);
}

}  // namespace brisel
