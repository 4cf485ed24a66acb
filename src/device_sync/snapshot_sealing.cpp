/*
 * Seals a device's address-book state into an authenticated JSON envelope and opens such envelopes
 * again, for regular sync and for pairing a new device. Publishing goes from roster checks through
 * the JSON payload to encryption and the envelope text. Opening runs the other way: size,
 * envelope, header, nonce, ciphertext, tag, payload, then version stamps, so nothing decrypted is
 * parsed before its tag has matched. Both directions build the associated data with one function,
 * which ties the readable header to the ciphertext. The functions share no mutable state, and
 * failures come back as message strings.
 */
#include "src/device_sync/snapshot_sealing.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/gcc_false_positive.hpp"
#include "src/address_book/contacts.hpp"
#include "src/address_book/contact_card.hpp"
#include "src/identity/device_roster.hpp"
#include "src/identity/identity_keys.hpp"
#include "src/identity/sync_key_envelope.hpp"
#include "src/records/record_json.hpp"
#include "src/root_operations/context_digests.hpp"

namespace zantle {
namespace {

// The nonce is 24 bytes, which is 32 base64url characters in the envelope.
constexpr std::size_t kSnapshotNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// The 16-byte tag is appended to the ciphertext, so a decoded ciphertext shorter than this cannot
// be valid, and one of exactly this size holds an empty plaintext.
constexpr std::size_t kSnapshotTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// One text covers every header field compared in open_device_snapshot, so the caller learns that
// the header differs but not which field does.
constexpr const char* kHeaderMismatch = "The encrypted sync snapshot has an invalid identity, author, version, or epoch.";

// sodium_init returns 0 on the first call, 1 when the library is already initialised and -1 on
// failure, so repeated calls are fine and only a negative result counts as not ready.
bool snapshot_sodium_ready() { return sodium_init() >= 0; }

// The bare Err converts to the Result of whichever function returns it, so functions with
// different value types share this helper.
brisel::Err<std::string> snapshot_fail(std::string_view text) { return brisel::Err(std::string(text)); }

// Appends eight bytes, most significant first, whatever the machine's byte order: 258 becomes six
// zero bytes, then 1, then 2. The associated data depends on this order, so changing it would make
// existing snapshots fail authentication.
void put_u64_be(brisel::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The position of a character is its 6-bit value: A is 0, a is 26, 0 is 52, - is 62 and _ is 63.
constexpr std::string_view kBase64urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its base64url value, or to -1 for a byte outside the alphabet. The
// entries are signed because all_base64url relies on the sign bit of -1.
struct Base64urlTable {
  std::int8_t v[256];
  constexpr Base64urlTable() : v{} {
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < kBase64urlAlphabet.size(); ++i)
      v[static_cast<unsigned char>(kBase64urlAlphabet[i])] = static_cast<std::int8_t>(i);
  }
};
// Built at compile time, so it needs no initialisation order or locking.
constexpr Base64urlTable kBase64urlValues;

// Combines the table values with OR and tests the sign once at the end. Valid values are 0 to 63
// and leave the sign bit clear, while a single -1 sets it for good. Empty text passes. Length and
// unused low bits are not looked at here; check_snapshot_ciphertext covers those.
bool all_base64url(std::string_view text) {
  int seen = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise give a negative
  // index.
  for (char c : text) seen |= kBase64urlValues.v[static_cast<unsigned char>(c)];
  return seen >= 0;
}

// Strict unpadded base64url (no length of 1 mod 4, unused low bits zero) into `out`, which has
// room for exactly the decoded bytes (libsodium's constant-time decoder stays for keys). False
// when the text is not that.
bool decode_ciphertext_into(std::string_view text, std::uint8_t* out) { return brisel::decode_base64url_into(text, out); }

// Length of the unpadded base64url text of `n` bytes, and of the bytes of a text of `chars`
// characters (none for a length no text has).
constexpr std::size_t base64url_chars(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }
// Inverse of base64url_chars. For example 22 characters are 5 groups and 2 left over, giving 5 * 3
// + 1 = 16 bytes, and base64url_chars(16) is 5 * 4 + 2 = 22 again.
constexpr std::optional<std::size_t> base64url_bytes(std::size_t chars) {
  // One leftover character carries 6 bits, too few for a byte.
  if (chars % 4 == 1) return std::nullopt;
  return chars / 4 * 3 + (chars % 4 == 0 ? 0 : chars % 4 - 1);
}

// Strict unpadded base64url into a wiping buffer of exactly the decoded size; none when the text
// is not that.
std::optional<brisel::SecretBytes> decode_snapshot_base64(std::string_view text) {
  // The only decoder here that calls libsodium, hence the readiness check; a failed initialisation
  // looks to the caller like malformed text.
  if (!snapshot_sodium_ready()) return std::nullopt;
  const auto expected = base64url_bytes(text.size());
  if (!expected) return std::nullopt;
  brisel::SecretBytes buffer(*expected);
  std::size_t length = 0;
  const char* end = nullptr;
  // With a non-null end pointer, libsodium can stop at a foreign character and still return 0.
  // That is why the next check also requires that the whole text was consumed and the buffer was
  // filled exactly.
  const int rc = sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length, &end,
                                   sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  if (rc != 0 || end != text.data() + text.size() || length != buffer.size()) return std::nullopt;
  return buffer;
}

// Takes the decoded size, tag included. Both bounds are inclusive: 16 bytes and 450000 bytes pass,
// 15 and 450001 do not.
brisel::Result<void, std::string> check_ciphertext_size(std::size_t decoded) {
  if (decoded < kSnapshotTagBytes || decoded > kMaxSnapshotCiphertextBytes)
    return snapshot_fail("The encrypted sync snapshot ciphertext has an invalid size.");
  return {};
}

// Malformed text is reported ahead of a wrong size, in the same order as
// check_snapshot_ciphertext, so both give the same error for the same text.
brisel::Result<brisel::SecretBytes, std::string> decode_snapshot_ciphertext(std::string_view text) {
  const auto expected = base64url_bytes(text.size());
  if (!expected) return snapshot_fail("The encrypted sync snapshot ciphertext is malformed.");
  // Sized exactly, because decode_ciphertext_into is given no capacity and relies on the caller
  // for the room.
  brisel::SecretBytes decoded(*expected);
  if (!decode_ciphertext_into(text, decoded.data()))
    return snapshot_fail("The encrypted sync snapshot ciphertext is malformed.");  // the buffer wipes itself
  if (auto size = check_ciphertext_size(decoded.size()); !size) return brisel::Err(size.error());
  return decoded;
}

// The same checks as decode_snapshot_ciphertext without keeping the bytes: decoded a slice at a
// time (whole 4-character groups, so each slice decodes as it would inside the whole text).
brisel::Result<void, std::string> check_snapshot_ciphertext(std::string_view text) {
  const auto expected = base64url_bytes(text.size());
  if (!expected) return snapshot_fail("The encrypted sync snapshot ciphertext is malformed.");
  // Must stay a multiple of 4. A slice boundary inside a group would split the bits of a byte
  // across two decodes, and a valid text would be refused.
  constexpr std::size_t kSliceChars = 4096;
  // 4096 characters decode to 3072 bytes, so a full slice fills this buffer exactly.
  std::uint8_t slice[kSliceChars / 4 * 3];
  bool ok = true;
  // Only the last slice can be shorter than 4096, and so only it can end in a partial group. A
  // text of 5000 characters is checked as 4096 and then 904.
  for (std::size_t at = 0; at < text.size() && ok; at += kSliceChars) ok = decode_ciphertext_into(text.substr(at, kSliceChars), slice);
  // Wiped before the result is looked at, so the failing path is covered too.
  brisel::secure_wipe(slice, sizeof slice);
  if (!ok) return snapshot_fail("The encrypted sync snapshot ciphertext is malformed.");
  return check_ciphertext_size(*expected);
}

// A read envelope. The ciphertext, the bulk of it, is usually not copied: an envelope as its
// writer makes it ends with `"ciphertext":"<text>"}`, so that text is taken in place and the
// reader checks the rest with an empty ciphertext there. Base64url holds no quote or backslash,
// so both texts tokenise alike up to that value: the reader accepts the rest exactly when it
// would accept the whole, with the same fields. Any other shape is read whole.
struct ReadEnvelope {
  // Its ciphertext member is empty when ciphertext_in_place is set, so read the text through
  // ciphertext() and not from here.
  EncryptedDeviceSnapshot fields;
  // A view into the sealed text given to parse_sealed, which must therefore outlive this object.
  std::optional<std::string_view> ciphertext_in_place;
  // The in-place text's bytes, when the reader asked for them (decoded while it was checked).
  std::optional<brisel::SecretBytes> decoded;
  std::string_view ciphertext() const { return ciphertext_in_place ? *ciphertext_in_place : std::string_view(fields.ciphertext); }
};

// `decode`: the in-place text is decoded rather than only checked (one pass over it for both); a
// text that does not decode strictly is read whole, as any other shape.
brisel::Result<ReadEnvelope, std::string> parse_sealed(std::string_view sealed, bool decode) {
  // These match the writer's compact layout byte for byte. A space after the colon, or another
  // member coming last, only loses the shortcut and sends the text to the whole read below.
  constexpr std::string_view kLastMember = "\"ciphertext\":\"";
  constexpr std::string_view kClose = "\"}";
  const records::DecodeLimits limits{kMaxSealedSnapshotBytes};
  if (sealed.ends_with(kClose)) {
    // Index of the quote that closes the ciphertext, so the candidate text is the range from begin
    // up to, but not including, end.
    const std::size_t end = sealed.size() - kClose.size();
    // The first such key: when only base64url follows it up to the end, no other can follow.
    const std::size_t key = sealed.find(kLastMember);
    const std::size_t begin = key == std::string_view::npos ? 0 : key + kLastMember.size();
    std::optional<brisel::SecretBytes> decoded;
    // begin can exceed end when one quote serves as both opening and closing: in a text ending
    // with "ciphertext":"} begin is size - 1 and end is size - 2. Without this test the
    // subtraction end - begin would wrap around. An empty ciphertext has begin == end and passes.
    bool in_place = key != std::string_view::npos && begin <= end;
    if (in_place && decode) {
      const std::string_view text = sealed.substr(begin, end - begin);
      const auto size = base64url_bytes(text.size());
      if (size) {
        decoded.emplace(*size);
        if (!decode_ciphertext_into(text, decoded->data())) decoded.reset();  // the buffer wipes itself
      }
      // Empty here means an impossible length or a failed strict decode. The whole text then goes
      // to the JSON reader, and open_device_snapshot decodes the resulting field itself.
      in_place = decoded.has_value();
    } else if (in_place) {
      // Only the alphabet is tested, which is enough to rule out a quote or backslash.
      // read_device_snapshot_header still has to run check_snapshot_ciphertext for length and
      // trailing bits.
      in_place = all_base64url(sealed.substr(begin, end - begin));
    }
    if (in_place) {
      std::string rest;
      rest.reserve(begin + kClose.size());
      // Joins everything up to the opening quote with the closing quote and brace, giving a
      // complete envelope whose ciphertext is the empty string.
      rest.append(sealed.substr(0, begin)).append(kClose);
      auto parsed = records::decode_record_json<EncryptedDeviceSnapshot>(rest, limits);
      // The copy holds the nonce text, so it is wiped before the parse result is examined.
      brisel::secure_wipe(rest.data(), rest.size());
      if (!parsed) return snapshot_fail("The encrypted sync snapshot is malformed.");
      return ReadEnvelope{std::move(*parsed), sealed.substr(begin, end - begin), std::move(decoded)};
    }
  }
  // Reads every layout the JSON reader accepts, at the cost of copying the ciphertext into fields.
  auto parsed = records::decode_record_json<EncryptedDeviceSnapshot>(sealed, limits);
  if (!parsed) return snapshot_fail("The encrypted sync snapshot is malformed.");
  return ReadEnvelope{std::move(*parsed), std::nullopt, std::nullopt};
}

// An exact, linear match on the device ID. It runs for the stamps of contacts and tombstones
// alike, so the cost grows with stamps times devices.
bool is_authorized(std::string_view device, const std::vector<std::string>& authorized) {
  return std::find(authorized.begin(), authorized.end(), device) != authorized.end();
}

}  // namespace

// Leaving out revoked entries would make check_version_stamp refuse a contact last changed by a
// device that has since been revoked, and with it the whole snapshot.
std::vector<std::string> authorized_snapshot_devices(const SignedDeviceRoster& roster) {
  std::vector<std::string> out;
  out.reserve(roster.body.devices.size());
  for (const auto& e : roster.body.devices) out.push_back(e.credential.body.device_id);
  return out;
}

// Two separate errors: text that is not strict base64url, and text that decodes to a length other
// than 24. The decrypt calls read 24 bytes through a bare pointer, so they depend on this size
// check.
brisel::Result<brisel::SecretBytes, std::string> decode_snapshot_nonce(std::string_view text) {
  auto decoded = decode_snapshot_base64(text);
  if (!decoded) return snapshot_fail("The encrypted sync snapshot nonce is malformed.");
  if (decoded->size() != kSnapshotNonceBytes) return snapshot_fail("The encrypted sync snapshot nonce has an invalid size.");
  return std::move(*decoded);
}

// Layout: label, 0, identity, 0, device, 0, epoch, sequence, with both numbers as 8 big-endian
// bytes. Sealing and both openers must produce identical bytes, so any change here makes existing
// snapshots unreadable.
brisel::Bytes device_snapshot_associated_data(std::string_view identity_id, std::string_view device_id,
                                              std::uint64_t sync_epoch, std::uint64_t sequence) {
  brisel::Bytes out;
  // Three separators and two 8-byte numbers. With the 35-byte label, a 3-byte identity and a
  // 4-byte device ID this is 35 + 3 + 7 + 16 = 61 bytes.
  out.reserve(kSnapshotAadLabel.size() + 3 + identity_id.size() + device_id.size() + 16);
  // Reserved above: g++ 12 follows the growth path that moves the (no) bytes after the end.
  BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
  out.insert(out.end(), kSnapshotAadLabel.begin(), kSnapshotAadLabel.end());
  BRISEL_GCC_FALSE_POSITIVE_END
  out.push_back(0);
  // The zero byte after each ID keeps the split visible: identity "ab" with device "c" gives other
  // bytes than "a" with "bc", which plain concatenation would not.
  out.insert(out.end(), identity_id.begin(), identity_id.end());
  out.push_back(0);
  out.insert(out.end(), device_id.begin(), device_id.end());
  out.push_back(0);
  put_u64_be(out, sync_epoch);
  put_u64_be(out, sequence);
  return out;
}

// The header values are taken as given; build_own_device_snapshot refuses a zero epoch or sequence
// before calling. The key length is checked here because libsodium receives only a pointer and
// reads a fixed number of bytes.
SnapshotText seal_device_snapshot(std::string_view identity_id, std::string_view device_id, std::uint64_t sync_epoch,
                                  std::uint64_t sequence, const brisel::SecretBytes& sync_key,
                                  brisel::ByteView payload_json) {
  if (!snapshot_sodium_ready() || sync_key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return snapshot_fail("Could not encrypt the sync snapshot.");
  brisel::SecretBytes nonce(kSnapshotNonceBytes);
  // A new random nonce for each call. Reusing one under the same key would break both the secrecy
  // and the authentication of this cipher; at 24 bytes, random choice makes a repeat negligible.
  randombytes_buf(nonce.data(), nonce.size());
  const brisel::Bytes aad = device_snapshot_associated_data(identity_id, device_id, sync_epoch, sequence);
  // The envelope is written with an empty ciphertext, its last member; the ciphertext's base64url
  // is then written in the place of that empty text. Base64url needs no escaping, so this is the
  // writer's text of the whole envelope, made without a separate text of the ciphertext or the
  // writer's growing copies.
  EncryptedDeviceSnapshot header{std::string(kSnapshotFormat), 1, std::string(identity_id), std::string(device_id),
                                 sync_epoch, sequence, brisel::encode_base64url(nonce.view()), std::string()};
  // Written first because the length of the header, escaping included, is needed to size the final
  // text.
  auto head = write_encrypted_device_snapshot(header);
  brisel::secure_wipe(header.nonce.data(), header.nonce.size());
  if (!head) return brisel::Err(fmt::format("Could not encode the encrypted sync snapshot: {}", head.error()));
  constexpr std::string_view kEmptyLastMember = "\"ciphertext\":\"\"}";
  // The code below overwrites the last two characters by position. If the record gained a member
  // after the ciphertext, that would corrupt the envelope, so a changed layout stops here.
  if (!head->view().ends_with(kEmptyLastMember))
    return snapshot_fail("Could not encode the encrypted sync snapshot: unexpected envelope layout.");
  // Drops the closing quote and brace, which are written again after the ciphertext.
  const std::size_t prefix = head->size() - 2;  // up to the ciphertext's opening quote
  const std::size_t sealed_bytes = payload_json.size() + kSnapshotTagBytes;
  // A payload of 100 bytes seals to 116, which is 38 whole groups and 2 bytes over: 152 + 3 = 155
  // characters.
  const std::size_t text_chars = base64url_chars(sealed_bytes);
  // Tested before encrypting. A payload at its own limit of 330000 bytes seals to 330016 and takes
  // 440022 characters, which leaves at most 9976 for the header before this bound is passed.
  if (prefix + text_chars + 2 > kMaxSealedSnapshotBytes)
    return snapshot_fail("The encrypted contact snapshot exceeds the supported device-sync limit.");
  // The ciphertext (nothing secret) in its own buffer, so its text is written forwards, a block
  // of symbols at a time.
  brisel::Bytes ciphertext(sealed_bytes);
  // The cipher reports its output length, and any length other than sealed_bytes is treated as a
  // failure, since the text size was already fixed from it.
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &written, payload_json.data(), payload_json.size(),
                                                 aad.data(), aad.size(), nullptr, nonce.data(), sync_key.data()) != 0 ||
      written != sealed_bytes) {
    return snapshot_fail("Could not encrypt the sync snapshot.");
  }
  std::string out;
  // The wanted size, not the operation's argument: g++ 12's library passes the new capacity there.
  const std::size_t size = prefix + text_chars + 2;
  // Fills the string without zeroing it first. The three writes cover all size characters: prefix,
  // then text_chars symbols, then the closing two.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    std::memcpy(p, head->view().data(), prefix);
    brisel::encode_base64url_into(ciphertext, p + prefix);
    p[size - 2] = '"';
    p[size - 1] = '}';
    return size;
  });
  return out;
}

// Checks that the book, credential, roster and key belong together before anything is encrypted,
// so a device does not publish a snapshot its peers would have to refuse.
SnapshotText build_own_device_snapshot(const AddressBook& book, const DeviceCredential& own_credential,
                                       const SignedDeviceRoster& roster, std::uint64_t sequence,
                                       const brisel::SecretBytes& sync_key) {
  if (auto fresh = require_fresh_device_roster(book.identity_id, roster); !fresh) return brisel::Err(fresh.error());
  auto valid = verify_signed_device_roster(book.identity_id, roster);
  if (!valid) return brisel::Err(valid.error());
  // Compares the whole credential, not just the device ID, so an entry with the same ID but
  // another key does not count. The search may end without a match; entry is not dereferenced
  // until the next check has excluded that.
  auto entry = std::find_if(roster.body.devices.begin(), roster.body.devices.end(), [&](const DeviceRosterEntry& e) {
    return !e.revoked_at_revision && e.credential == own_credential;
  });
  // verify_signed_device_roster yields an error or a bool, so *valid must be tested as well as
  // valid. Sequence 0 and too many contacts are refused here because open_device_snapshot refuses
  // them too.
  if (!*valid || entry == roster.body.devices.end() || sequence == 0 || roster.body.sync_epoch == 0 ||
      book.contacts.size() > kMaxSnapshotContacts)
    return snapshot_fail("The local device is not eligible to publish a sync snapshot.");
  if (!entry->sync_key_envelope) return snapshot_fail("The signed roster has no sync-key envelope for this device.");
  if (!own_credential.body.encryption_public_key) return snapshot_fail("The local device has no encryption credential.");
  // Opens the roster's own copy of the sync key with this device's private key, only to compare
  // it. Sealing under a stale local key would give a snapshot that holders of the roster's key
  // cannot open.
  auto opened = open_device_sync_key(*entry->sync_key_envelope, kSyncKeyPurpose, book.identity_id,
                                     own_credential.body.device_id, roster.body.sync_epoch,
                                     book.device_encryption_key.view(), *own_credential.body.encryption_public_key);
  if (!opened) return brisel::Err(opened.error());
  if (!(*opened == sync_key)) return snapshot_fail("The protected local sync key does not match the signed roster.");

  SnapshotPayload payload;
  payload.version = 1;
  payload.identity_id = book.identity_id;
  payload.device_id = own_credential.body.device_id;
  payload.sync_epoch = roster.body.sync_epoch;
  payload.sequence = sequence;
  payload.profile = book.profile;
  payload.contacts.reserve(book.contacts.size());
  // The payload gets its own copies, because the book is const and stays with the caller.
  for (const auto& c : book.contacts) payload.contacts.push_back(copy_contact(c));
  payload.next_contact_id = book.next_contact_id;
  payload.clock = book.clock;
  payload.deleted_contacts = book.deleted_contacts;
  // The payload clock equals book.clock here, so the advance limit cannot trip. What this call
  // tests is the absolute clock limit and that each stamp names a roster device and is not ahead
  // of the clock.
  if (auto clock = check_snapshot_clock(payload, book.clock, authorized_snapshot_devices(roster)); !clock)
    return brisel::Err(clock.error());
  auto json = records::encode_record_compact(payload);
  if (!json) return brisel::Err(fmt::format("Could not encode the encrypted sync snapshot: {}", json.error()));
  // Gives a message the user can act on before the more general size limit in seal_device_snapshot
  // is reached.
  if (json->size() > kMaxSnapshotPayloadBytes)
    return snapshot_fail(
        "The contact snapshot exceeds the supported encrypted sync size. Remove some contact data and sync again.");
  return seal_device_snapshot(payload.identity_id, payload.device_id, payload.sync_epoch, sequence, sync_key, json->bytes());
}

// The expected identity, author and epoch come from the caller, not from the sealed text. The
// sequence is only required to be non-zero, so comparing it with earlier snapshots is left to the
// caller.
brisel::Result<SnapshotPayload, std::string> open_device_snapshot(std::string_view sealed,
                                                                  std::string_view expected_identity,
                                                                  std::string_view expected_author,
                                                                  std::uint64_t expected_epoch,
                                                                  const brisel::SecretBytes& sync_key,
                                                                  std::uint64_t local_clock,
                                                                  const std::vector<std::string>& authorized) {
  if (sealed.empty() || sealed.size() > kMaxSealedSnapshotBytes)
    return snapshot_fail("The encrypted sync snapshot is empty or exceeds the supported size.");
  // Asks for the decoded bytes, so a ciphertext read in place is walked once instead of being
  // checked and then decoded.
  auto envelope = parse_sealed(sealed, true);
  if (!envelope) return brisel::Err(envelope.error());
  const auto& s = envelope->fields;
  // Done before the nonce and key are used, so a snapshot for another identity, author or epoch
  // gets a header error, not an authentication error.
  if (s.format != kSnapshotFormat || s.version != 1 || s.identity_id != expected_identity ||
      s.device_id != expected_author || s.sync_epoch != expected_epoch || s.sequence == 0)
    return snapshot_fail(kHeaderMismatch);
  auto nonce = decode_snapshot_nonce(s.nonce);
  if (!nonce) return brisel::Err(nonce.error());
  // Either takes over the bytes parse_sealed already decoded, which still need the size check, or
  // decodes the field of an envelope that was read whole.
  auto ciphertext = [&]() -> brisel::Result<brisel::SecretBytes, std::string> {
    if (!envelope->decoded) return decode_snapshot_ciphertext(envelope->ciphertext());
    if (auto size = check_ciphertext_size(envelope->decoded->size()); !size) return brisel::Err(size.error());
    return std::move(*envelope->decoded);
  }();
  if (!ciphertext) return brisel::Err(ciphertext.error());
  // libsodium would read 32 bytes whatever the buffer holds. A wrong key length gives the same
  // message as a wrong key.
  if (sync_key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return snapshot_fail("The sync snapshot authentication failed.");
  const brisel::Bytes aad = device_snapshot_associated_data(s.identity_id, s.device_id, s.sync_epoch, s.sequence);
  // Opened in place: the tag is checked before anything is decrypted, and the wiping buffer then
  // holds the plaintext (zeroed when the tag does not match).
  unsigned long long length = 0;
  // libsodium allows input and output to be the same buffer. On success length is the ciphertext
  // size less 16, so the bytes beyond it are not plaintext and first(length) below cuts them off.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(ciphertext->data(), &length, nullptr, ciphertext->data(),
                                                 ciphertext->size(), aad.data(), aad.size(), nonce->data(),
                                                 sync_key.data()) != 0)
    return snapshot_fail("The sync snapshot authentication failed.");
  auto payload = records::decode_record_json<SnapshotPayload>(ciphertext->view().first(length),
                                                              records::DecodeLimits{kMaxSnapshotCiphertextBytes});
  *ciphertext = brisel::SecretBytes();
  if (!payload) return snapshot_fail("The decrypted sync snapshot is malformed.");
  // The tag proves that header and ciphertext belong together, not that the author wrote the same
  // values inside. A key holder could seal a payload naming another device, and this comparison
  // refuses it.
  if (payload->version != 1 || payload->identity_id != s.identity_id || payload->device_id != s.device_id ||
      payload->sequence != s.sequence || payload->sync_epoch != expected_epoch ||
      payload->contacts.size() > kMaxSnapshotContacts)
    return snapshot_fail("The decrypted sync snapshot does not match its authenticated header.");
  if (auto clock = check_snapshot_clock(*payload, local_clock, authorized); !clock) return brisel::Err(clock.error());
  return std::move(*payload);
}

// Takes no key, so the tag is not verified and the returned fields are only what the text claims.
// open_device_snapshot has to confirm them before they are relied on.
brisel::Result<SnapshotHeader, std::string> read_device_snapshot_header(std::string_view sealed) {
  if (sealed.empty() || sealed.size() > kMaxSealedSnapshotBytes)
    return snapshot_fail("The encrypted sync snapshot is empty or exceeds the supported sync limit.");
  // The ciphertext is only scanned here; check_snapshot_ciphertext below decodes it in slices,
  // without a buffer of its full size.
  auto envelope = parse_sealed(sealed, false);
  if (!envelope) return brisel::Err(envelope.error());
  const auto& s = envelope->fields;
  if (s.format != kSnapshotFormat || s.version != 1 || s.identity_id.empty() || s.device_id.empty() ||
      s.sync_epoch == 0 || s.sequence == 0)
    return snapshot_fail("The encrypted sync snapshot metadata is invalid.");
  if (auto nonce = decode_snapshot_nonce(s.nonce); !nonce) return brisel::Err(nonce.error());
  if (auto ciphertext = check_snapshot_ciphertext(envelope->ciphertext()); !ciphertext)
    return brisel::Err(ciphertext.error());
  return SnapshotHeader{s.identity_id, s.device_id, s.sync_epoch, s.sequence};
}

// Refuses the whole snapshot at the first bad stamp, in the order profile, contacts, deleted
// contacts.
brisel::Result<void, std::string> check_snapshot_clock(const SnapshotPayload& payload, std::uint64_t local_clock,
                                                       const std::vector<std::string>& authorized) {
  const std::uint64_t c = payload.clock;
  // The c > local_clock test keeps the unsigned subtraction from wrapping when the snapshot is
  // older: local 10 and snapshot 4 pass. With local 500 the highest accepted clock is 1000500. The
  // absolute limit leaves room to add a full advance without overflow, reaching 2^64 - 2.
  if (c > kMaxSnapshotClock || (c > local_clock && c - local_clock > kMaxSnapshotClockAdvance))
    return snapshot_fail("The snapshot logical clock advances too far beyond local state.");
  if (auto ok = check_version_stamp(payload.profile.version, c, authorized); !ok) return ok;
  for (const auto& contact : payload.contacts)
    if (auto ok = check_version_stamp(contact.version, c, authorized); !ok) return ok;
  for (const auto& tombstone : payload.deleted_contacts)
    if (auto ok = check_version_stamp(tombstone.version, c, authorized); !ok) return ok;
  return {};
}

// With payload clock 9, a stamp of 9 from a listed device passes and one of 10 fails.
brisel::Result<void, std::string> check_version_stamp(const VersionStamp& stamp, std::uint64_t payload_clock,
                                                      const std::vector<std::string>& authorized) {
  if (stamp.clock != 0) {
    if (stamp.clock > payload_clock || !is_authorized(stamp.device_id, authorized))
      return snapshot_fail("The snapshot contains an invalid or unauthorized version stamp.");
    return {};
  }
  // Clock 0 with no device marks a value without a stamp, which is accepted. Clock 0 with a device
  // still needs that device to be listed.
  if (stamp.device_id.empty()) return {};
  if (!is_authorized(stamp.device_id, authorized))
    return snapshot_fail("The snapshot contains an unauthorized version-stamp device.");
  return {};
}

// Moves outward to inward: grant against roster, accepted state against grant, envelope against
// roster, then tag, payload and card. Each stage uses only values the earlier ones have tied to
// the grant.
brisel::Result<ContactShareCard, std::string> open_pairing_bootstrap(std::string_view sealed, const PairingGrant& grant,
                                                                     const AcceptedPairing& applied,
                                                                     const SignedDeviceRoster& fetched) {
  const auto& g = grant.body;
  if (auto published = check_grant_roster_published(grant, fetched); !published) return brisel::Err(published.error());
  // The accepted state must repeat the grant field by field, so a bootstrap cannot be opened with
  // the keys of a different pairing.
  if (sealed.empty() || sealed.size() > kMaxPairingBootstrapBytes || applied.identity_id != g.identity_id ||
      applied.device_id != g.device_id || applied.credential != g.credential || applied.roster != fetched ||
      applied.sync_sequence_floors != g.sync_sequence_floors)
    return snapshot_fail("The pairing bootstrap does not match the validated local grant.");
  auto envelope = records::decode_record_json<EncryptedDeviceSnapshot>(sealed, records::DecodeLimits{kMaxPairingBootstrapBytes});
  if (!envelope) return snapshot_fail("The pairing bootstrap envelope is malformed.");
  const auto& s = *envelope;
  // The issuer is named by the envelope, and the grant must hold a sequence floor for it. The
  // iterator is checked before checkpoint->second is read.
  const auto checkpoint = g.sync_sequence_floors.find(s.device_id);
  if (checkpoint == g.sync_sequence_floors.end()) return snapshot_fail("The pairing bootstrap issuer has no signed checkpoint.");
  const auto& devices = fetched.body.devices;
  auto issuer = find_active_roster_entry(devices.begin(), devices.end(), s.device_id);
  if (issuer == devices.end()) return snapshot_fail("The pairing bootstrap issuer is not active.");
  const std::string context_text = "The pairing bootstrap identity, epoch, issuer or checkpoint is invalid.";
  // Unlike regular sync, where a sequence only has to be non-zero, the bootstrap must carry
  // exactly the granted one: with a floor of 7, both 6 and 8 are refused.
  if (s.format != kSnapshotFormat || s.version != 1 || s.identity_id != g.identity_id || checkpoint->second == 0 ||
      s.sync_epoch != fetched.body.sync_epoch || s.sequence != checkpoint->second)
    return snapshot_fail(context_text);
  // Again a Result holding a bool: an error is passed on as it is, while a plain false gets the
  // shared context message.
  auto listed = roster_lists_active_credential(g.identity_id, fetched, issuer->credential);
  if (!listed) return brisel::Err(listed.error());
  if (!*listed) return snapshot_fail(context_text);
  auto nonce = decode_snapshot_nonce(s.nonce);
  if (!nonce) return brisel::Err(nonce.error());
  auto ciphertext = decode_snapshot_base64(s.ciphertext);
  if (!ciphertext) return snapshot_fail("The pairing bootstrap ciphertext is malformed.");
  // The lower bound also protects the subtraction that sizes the plaintext: 10 - 16 would wrap to
  // a huge size. Encoding both values again and comparing allows only the one canonical text for
  // the same bytes.
  if (ciphertext->size() < kSnapshotTagBytes || ciphertext->size() > kMaxPairingBootstrapBytes ||
      brisel::encode_base64url(nonce->view()) != s.nonce || brisel::encode_base64url(ciphertext->view()) != s.ciphertext)
    return snapshot_fail("The pairing bootstrap encoding is invalid or exceeds its bound.");
  // The accepted pairing holds its key as base64url text, so it is decoded here, whereas
  // open_device_snapshot receives raw bytes.
  auto key = decode_key32_base64url(applied.sync_key.view(), "The protected device-sync key is malformed");
  if (!key) return brisel::Err(key.error());
  const brisel::Bytes aad = device_snapshot_associated_data(s.identity_id, s.device_id, s.sync_epoch, s.sequence);
  // A separate buffer, not in-place decryption, sized without the tag: a 16-byte ciphertext gives
  // an empty plaintext.
  brisel::SecretBytes plaintext(ciphertext->size() - kSnapshotTagBytes);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, ciphertext->data(),
                                                 ciphertext->size(), aad.data(), aad.size(), nonce->data(),
                                                 key->data()) != 0)
    return snapshot_fail("The pairing bootstrap failed authentication.");
  auto payload = records::decode_record_json<PairingBootstrapPayload>(plaintext.view().first(length),
                                                                      records::DecodeLimits{kMaxPairingBootstrapBytes});
  plaintext = brisel::SecretBytes();
  if (!payload) return snapshot_fail("The pairing bootstrap payload is invalid.");
  // The bootstrap payload has version 2 and a kind, while its envelope has version 1. A regular
  // snapshot sealed under the same key and associated-data label is therefore refused here.
  if (payload->version != 2 || payload->kind != kPairingBootstrapKind || payload->identity_id != s.identity_id ||
      payload->device_id != s.device_id || payload->sync_epoch != s.sync_epoch || payload->sequence != s.sequence)
    return snapshot_fail("The pairing bootstrap payload does not match its protected context.");
  auto card = parse_contact_card_text(payload->contact_card);
  if (!card) return brisel::Err(card.error());
  // Both reader keys are decoded and compared as bytes, not as text.
  auto card_key = decode_key32_base64url(card->roster_record_key, "The protected roster record key is malformed");
  auto own_key = decode_key32_base64url(applied.roster_record_key.view(), "The protected roster record key is malformed");
  if (!card_key) return brisel::Err(card_key.error());
  if (!own_key) return brisel::Err(own_key.error());
  // Requires the card to carry the same roster that was fetched, so the new device does not start
  // from a card describing another set of devices.
  if (card->identity_id != g.identity_id || card->roster != fetched || !(*card_key == *own_key))
    return snapshot_fail("The root-signed bootstrap card differs from the current grant roster or reader key.");
  return std::move(*card);
}

// Takes the pending pairing by value and consumes it, so after a failure the caller cannot retry
// with the object it moved in. A link without a bootstrap succeeds with no card, but a bootstrap
// that fails its checks fails the whole link.
brisel::Result<AppliedDeviceLink, std::string> apply_device_link(PendingPairing pending, const PairingLink& link,
                                                                 const SignedDeviceRoster& fetched) {
  if (link.version != 1) return snapshot_fail("The device link version is unsupported.");
  auto accepted = accept_pairing_grant(std::move(pending), link.grant, fetched);
  if (!accepted) return brisel::Err(accepted.error());
  if (!link.bootstrap_snapshot) return AppliedDeviceLink{std::move(*accepted), std::nullopt};
  // The link holds the envelope already parsed, while open_pairing_bootstrap takes text and
  // applies its size limit to it, so the envelope is written out again first.
  auto sealed = write_encrypted_device_snapshot(*link.bootstrap_snapshot);
  if (!sealed) return snapshot_fail("Could not encode the protected bootstrap.");
  auto card = open_pairing_bootstrap(sealed->view(), link.grant, *accepted, fetched);
  if (!card) return brisel::Err(card.error());
  return AppliedDeviceLink{std::move(*accepted), std::move(*card)};
}

}  // namespace zantle
