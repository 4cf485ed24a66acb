/*
 * Seals local secrets with the platform's data protector and opens them again, turning platform
 * errors into messages for the user. The protect_local_secret and unprotect_local_secret pair
 * works on one byte string and delegates to the DPAPI pair, which keeps prefix and blob apart. The
 * prefix decides whether stored bytes are handed to the protector at all. Both directions refuse
 * input above the 32-bit length limit and treat an empty result as a failure.
 */
#include "src/address_book/dpapi_protection.hpp"

#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace zantle {
namespace {

constexpr std::string_view kTooLarge = "Address book is too large.";
constexpr std::string_view kFormatUnavailable = "This protected address book format is not available on Windows.";
// A blob length is a 32-bit count on Windows.
constexpr std::uint64_t kMaxBlobBytes = 0xFFFFFFFFull;

// The protector to use: the caller's, or the current user's kept in `holder`.
brisel::Result<const platform::DataProtector*, platform::DataProtectionError> resolve(
    const platform::DataProtector* given, std::optional<platform::UserKeyDataProtector>& holder) {
  // A caller's protector is used without taking ownership. Otherwise the returned pointer refers
  // into holder, so holder must outlive each use of it.
  if (given) return given;
  auto user = platform::UserKeyDataProtector::current_user();
  if (!user) return brisel::Err(user.error());
  holder.emplace(std::move(*user));
  return &*holder;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  // The size test comes first so that memcmp does not read past the end of a short input.
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

brisel::Result<DpapiProtected, std::string> protect_with_dpapi(std::span<const std::uint8_t> plaintext,
                                                               const platform::DataProtector* protector) {
  if (plaintext.size() > kMaxBlobBytes) return brisel::Err(std::string(kTooLarge));
  std::optional<platform::UserKeyDataProtector> holder;
  auto p = resolve(protector, holder);
  if (!p) return brisel::Err(fmt::format("Windows could not protect local contact data: {}", p.error().text));
  auto blob = (*p)->protect(plaintext);
  if (!blob) return brisel::Err(fmt::format("Windows could not protect local contact data: {}", blob.error().text));
  // Success with no bytes counts as failure; otherwise a bare prefix with nothing to recover could
  // be stored.
  if (blob->empty()) return brisel::Err(std::string("Windows returned an empty protected address book."));
  return DpapiProtected{std::string(kDpapiPrefix), std::move(*blob)};
}

brisel::Result<brisel::SecretBytes, std::string> unprotect_with_dpapi(std::string_view prefix,
                                                                      std::span<const std::uint8_t> blob,
                                                                      const platform::DataProtector* protector) {
  // The prefix is checked before a protector is obtained, so an unknown format is reported as such
  // and not as an unlocking failure.
  if (prefix != kDpapiPrefix) return brisel::Err(std::string(kFormatUnavailable));
  if (blob.size() > kMaxBlobBytes) return brisel::Err(std::string(kTooLarge));
  std::optional<platform::UserKeyDataProtector> holder;
  auto p = resolve(protector, holder);
  if (!p) return brisel::Err(fmt::format("Windows could not unlock local contact data: {}", p.error().text));
  auto plain = (*p)->unprotect(blob);
  if (!plain) return brisel::Err(fmt::format("Windows could not unlock local contact data: {}", plain.error().text));
  if (plain->empty()) return brisel::Err(std::string("Windows returned an empty address book."));
  return std::move(*plain);
}

brisel::Result<brisel::Bytes, std::string> protect_local_secret(std::span<const std::uint8_t> secret,
                                                                const platform::DataProtector* protector) {
  auto sealed = protect_with_dpapi(secret, protector);
  if (!sealed) return brisel::Err(sealed.error());
  // The prefix is written without a length or terminator. It is 16 bytes long, so a 100-byte blob
  // gives 116 bytes, and unprotect_local_secret skips the same 16 to find the blob.
  brisel::Bytes out(sealed->prefix.begin(), sealed->prefix.end());
  out.insert(out.end(), sealed->blob.begin(), sealed->blob.end());
  return out;
}

brisel::Result<brisel::SecretBytes, std::string> unprotect_local_secret(std::span<const std::uint8_t> stored,
                                                                        const platform::DataProtector* protector) {
  if (starts_with(stored, kDpapiPrefix))
    return unprotect_with_dpapi(kDpapiPrefix, stored.subspan(kDpapiPrefix.size()), protector);
  // The recognised older form gets its own message; anything else, including input shorter than a
  // prefix, falls through to the general one.
  if (starts_with(stored, kXchachaPrefix)) return brisel::Err(std::string(kFormatUnavailable));
  return brisel::Err(std::string("The protected local secret has an unsupported format."));
}

}  // namespace zantle
