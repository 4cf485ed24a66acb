#pragma once
// Basic vocabulary of the MLS library: byte strings, wiped secrets, error values, wire enums.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mls {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

// std::less's order of byte strings, for the keys of sets and maps of Bytes.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    // libstdc++ 12 compares with memcmp over a length g++ cannot prove non-negative, so g++ at -O2
    // sees a read of more than half the address space on a path that never runs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    return a < b;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
};

// Move-only byte buffer that is zeroed when dropped or overwritten.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(BytesView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the buffer over, so no unwiped copy is left behind.
  explicit SecretBytes(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(view()); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  BytesView view() const { return {bytes_.data(), bytes_.size()}; }
  std::span<std::uint8_t> span() { return {bytes_.data(), bytes_.size()}; }
  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void wipe();
  Bytes bytes_;
};

inline constexpr std::uint16_t kMls10 = 1;
inline constexpr std::uint16_t kSuite1 = 1;  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519
inline constexpr std::size_t kHashLen = 32;  // Nh
inline constexpr std::size_t kKeyLen = 16;   // Nk
inline constexpr std::size_t kNonceLen = 12; // Nn

enum class WireFormat : std::uint16_t {
  public_message = 1, private_message = 2, welcome = 3, group_info = 4, key_package = 5
};
enum class CredentialType : std::uint16_t { basic = 1, x509 = 2 };
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };
enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };
enum class SenderType : std::uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
enum class ProposalType : std::uint16_t {
  add = 1, update = 2, remove = 3, psk = 4, reinit = 5, external_init = 6, group_context_extensions = 7
};
inline constexpr std::uint16_t kExtRatchetTree = 2;

enum class Errc : std::uint8_t {
  malformed,
  wrong_wire_format,
  unsupported_version,
  unsupported_cipher_suite,
  unsupported_credential,
  unsupported_feature,
  bad_signature,
  lifetime_invalid,
  invalid_leaf_node,
  invalid_key_package,
  invalid_tree,
  invalid_group_info,
  bad_confirmation_tag,
  no_matching_key_package,
  decryption_failed,
  wrong_group,
  wrong_epoch,
  unknown_sender,
  not_allowed,
  generation_too_old,
  generation_too_far,
  secret_reused,
  group_exists,
  storage_unavailable,
  storage_corrupt,
  crypto_failure,
  invalid_argument,
};

const char* errc_name(Errc code);

// `detail` never carries secret bytes.
struct Error {
  Errc code;
  std::string detail;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string detail = {}) {
  return std::unexpected<Error>(Error{code, std::move(detail)});
}

}  // namespace mls
