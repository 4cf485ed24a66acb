/*
 * Builds, writes and reads signed receipts. Receipt::try_new checks the values, to_signed_data
 * lays them out and signs them, and from_signed_data checks the framing and then the signature
 * before it builds a Receipt. Writer and reader share the offsets below, so a layout change
 * affects both. A Receipt filled in field by field bypasses the checks of try_new, on which the
 * writer partly relies.
 */
#include "brisel-core/src/crypto/receipt/receipt.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/crypto/guard.hpp"
#include "brisel-tools/src/log_unwrap.hpp"

namespace brisel {
namespace {

// Each offset is the end of the field before: size 8 + 2 = 10, nonce 10 + 24 = 34, sender 34 + 32
// = 66. With no extra data the signature starts at 66 and ends at 130, which is
// RCP0_MIN_RECEIPT_SIZE.
constexpr std::size_t kReceiptSizeOffset = 8;
constexpr std::size_t kReceiptNonceOffset = 10;
constexpr std::size_t kReceiptSenderOffset = 34;
constexpr std::size_t kReceiptExtraOffset = 66;
constexpr std::size_t kReceiptIdLength = 32;
constexpr std::size_t kReceiptNonceLength = 24;
constexpr std::size_t kReceiptSignatureLength = 64;

// The cryptosystem of a kind, if it suits receipts (the signature length is not examined).
APIResult<CryptoSystemPtr> receipt_crypto_system(const Crypto& crypto, const CryptoKind& kind) {
  // Shared by try_new and from_signed_data, so that both accept the same kinds.
  return message_crypto_system(crypto, kind, std::nullopt);
}

// The id bytes serve directly as the public key, so a receipt is verified with the sender id it
// carries and needs no key lookup.
PublicKey receipt_id_as_key(const CryptoKind& kind, const BareNodeId& id) { return PublicKey{kind, BarePublicKey(id.view())}; }

}  // namespace

std::string Receipt::debug_string() const {
  return fmt::format("Receipt {{ crypto_kind: {}, nonce: {}, sender_id: {}, extra_data: {} bytes }}",
                     crypto_kind.to_string(), encode_base64url(nonce.view()), encode_base64url(sender_id.view()),
                     extra_data.size());
}

APIResult<Receipt> Receipt::try_new(const Crypto& crypto, const CryptoKind& crypto_kind, const Nonce& nonce,
                                    const NodeId& sender_id, ByteView extra_data) {
  auto system = receipt_crypto_system(crypto, crypto_kind);
  if (!system) return Err(system.error());
  if (auto r = (*system)->check_nonce(nonce); !r) return Err(r.error());
  // The Receipt keeps one kind and a bare id, so a different kind on the sender would be lost and
  // typed_sender_id would return another id.
  if (sender_id.kind != crypto_kind)
    return Err(BriselAPIError::parse_error("invalid crypto kind for RCP0", sender_id.kind.to_string()));
  // The writer copies the id to its fixed place without checking its length; a longer one would
  // run into the extra data.
  if (sender_id.value.size() != kReceiptIdLength)
    return Err(BriselAPIError::parse_error("invalid node_id length for RCP0", std::to_string(sender_id.value.size())));
  if (extra_data.size() > MAX_EXTRA_DATA_SIZE)
    return Err(BriselAPIError::parse_error("extra data too large for receipt", std::to_string(extra_data.size())));
  return Receipt{crypto_kind, nonce, sender_id.value, Bytes(extra_data.begin(), extra_data.end())};
}

boost::asio::awaitable<APIResult<Bytes>> to_signed_data(const Receipt& receipt, const Crypto& crypto,
                                                        const SecretKey& node_secret) {
  CryptoSystemPtr system = crypto.get(receipt.crypto_kind);
  // An unknown kind is treated as a broken precondition, not as an error value: the caller must
  // supply a kind that crypto knows.
  if (!system) log_expect_failed("need to ensure only valid crypto kinds here");
  if (auto r = system->check_secret_key(node_secret); !r) co_return Err(r.error());
  const std::size_t n = receipt.extra_data.size() + RCP0_MIN_RECEIPT_SIZE;
  // Checked again because extra_data is a public field that may have changed since try_new. The
  // limit also keeps n within the two size bytes.
  if (n > RCP0_MAX_RECEIPT_SIZE) co_return Err(BriselAPIError::parse_error("receipt too large", std::to_string(n)));

  Bytes out(n, 0);
  std::copy(kReceiptMagicRcp0.bytes.begin(), kReceiptMagicRcp0.bytes.end(), out.begin());
  std::copy(receipt.crypto_kind.bytes.begin(), receipt.crypto_kind.bytes.end(), out.begin() + 4);
  // Low byte first: 1380 is 0x0564, so 0x64 is written at offset 8 and 0x05 at offset 9.
  out[kReceiptSizeOffset] = static_cast<std::uint8_t>(n);
  out[kReceiptSizeOffset + 1] = static_cast<std::uint8_t>(n >> 8);
  std::copy(receipt.nonce.bytes.begin(), receipt.nonce.bytes.end(), out.begin() + kReceiptNonceOffset);
  std::copy(receipt.sender_id.bytes.begin(), receipt.sender_id.bytes.end(), out.begin() + kReceiptSenderOffset);
  std::copy(receipt.extra_data.begin(), receipt.extra_data.end(), out.begin() + kReceiptExtraOffset);

  const CryptoGuard guard(system);
  // Signs bytes 0 up to n - 64 and puts the signature right behind them, over the zeros left
  // there. The size field must already be in place, since the signature covers it.
  auto signed_ok = co_await guard.sign_in_place(receipt_id_as_key(receipt.crypto_kind, receipt.sender_id), node_secret, out, 0,
                                                n - kReceiptSignatureLength, n - kReceiptSignatureLength);
  if (!signed_ok) co_return Err(signed_ok.error());
  co_return out;
}

// The data is borrowed and read again after the await, so it must outlive the whole call.
boost::asio::awaitable<APIResult<Receipt>> Receipt::from_signed_data(const Crypto& crypto, ByteView data) {
  if (data.size() < 4) co_return Err(BriselAPIError::parse_error("receipt header too small", std::to_string(data.size())));
  const FourCC magic(std::array<std::uint8_t, 4>{data[0], data[1], data[2], data[3]});
  if (magic != kReceiptMagicRcp0)
    co_return Err(BriselAPIError::parse_error("unsupported receipt version", magic.to_string()));
  // From here on every fixed-offset read is in bounds and signed_len is at least 66.
  if (data.size() < RCP0_MIN_RECEIPT_SIZE)
    co_return Err(BriselAPIError::parse_error("receipt too small", std::to_string(data.size())));
  const CryptoKind kind(std::array<std::uint8_t, 4>{data[4], data[5], data[6], data[7]});
  auto system = receipt_crypto_system(crypto, kind);
  if (!system) co_return Err(system.error());
  const std::size_t size = std::size_t{data[kReceiptSizeOffset]} | (std::size_t{data[kReceiptSizeOffset + 1]} << 8);
  if (size > RCP0_MAX_RECEIPT_SIZE)
    co_return Err(BriselAPIError::parse_error("receipt size is too large", std::to_string(size)));
  // The sizes must match exactly, so both a truncated receipt and one with trailing bytes are
  // refused. Together with the check above this also limits data to 1380 bytes.
  if (size != data.size())
    co_return Err(BriselAPIError::parse_error("size doesn't match receipt size",
                                              fmt::format("size={} data.len()={}", size, data.size())));

  const BareNodeId sender(data.subspan(kReceiptSenderOffset, kReceiptIdLength));
  const std::size_t signed_len = data.size() - kReceiptSignatureLength;
  const Signature signature{kind, BareSignature(data.subspan(signed_len))};
  const CryptoGuard guard(*system);
  auto verified = co_await guard.verify(receipt_id_as_key(kind, sender), data.first(signed_len), signature);
  if (!verified) co_return Err(verified.error());
  if (!*verified) co_return Err(BriselAPIError::parse_error("signature failure in receipt", typed_key_display(signature)));
  // Built only once the signature holds. The extra data lies between offset 66 and signed_len,
  // empty for a 130-byte receipt, and is copied so that the Receipt does not depend on data.
  co_return Receipt{kind, Nonce(data.subspan(kReceiptNonceOffset, kReceiptNonceLength)), sender,
                    Bytes(data.begin() + kReceiptExtraOffset, data.begin() + static_cast<std::ptrdiff_t>(signed_len))};
}

}  // namespace brisel
