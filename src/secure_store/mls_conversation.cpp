/*
 * Ties one-to-one conversations to MLS groups: joins from a Welcome, turns incoming messages into
 * rich or plain ones, deletes groups, and tells whether a conversation's group is ready. A
 * conversation ID maps to a group ID, and the group lives in the provider's storage; a separate
 * sealed row in mls_state marks the conversation. Joining and processing both demand exactly two
 * members with matching credentials before their result is used. Readiness needs the marker row
 * and the provider's group together, and its answers are cached under the nonces of both rows
 * behind one mutex.
 */
#include "src/secure_store/mls_conversation.hpp"

#include <map>
#include <mutex>

#include "mls/group.hpp"
#include "mls/messages.hpp"
#include "src/conversations/member_checks.hpp"
#include "src/identity/device_credential.hpp"
#include "src/records/delivery.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/record_json.hpp"
#include "src/records/text_forms.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending.hpp"
#include "src/secure_store/pending_queue.hpp"

namespace zantle::secure_store::detail {
// The one member that tells a rich payload from a plain one; every other member is skipped.
struct VersionProbe {
  // Left empty when the member is absent, which is_rich_payload treats as not rich.
  std::optional<std::uint64_t> version;
};
}  // namespace zantle::secure_store::detail

namespace zantle::records {
// The specialization must come before is_rich_payload, whose decoding is the first use of it.
template <>
struct RecordFields<secure_store::detail::VersionProbe> {
  using T = secure_store::detail::VersionProbe;
  static constexpr std::string_view name = "VersionProbe";
  // Skipping unknown keys lets a whole envelope decode into this one-field record.
  static constexpr UnknownKeys unknown = UnknownKeys::Skip;
  static constexpr auto fields = std::make_tuple(field("version", &T::version, Presence::Optional));
};
}  // namespace zantle::records

namespace zantle::secure_store {

namespace {

using brisel::Err;

// Accepts 1 to 512 bytes without a zero byte; 513 bytes are refused.
bool bad_identifier(std::string_view text) {
  return text.empty() || text.size() > 512 || text.find('\0') != std::string_view::npos;
}

// Every function here that reaches a group goes through this mapping, so they agree on which group
// belongs to a conversation.
StoreResult<Uuid> group_id_of(std::string_view conversation_id) {
  auto id = conversation_group_id(conversation_id);
  if (!id) return Err(std::string("The MLS conversation ID is invalid."));
  return *id;
}

mls::BytesView view_of(const Uuid& id) { return {id.data(), id.size()}; }

std::string_view text_of(const mls::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::vector<MlsMemberView> member_views(const std::vector<mls::Member>& members) {
  std::vector<MlsMemberView> out;
  for (const auto& m : members) {
    out.push_back(MlsMemberView{m.credential.type == mls::CredentialType::basic, m.credential.identity,
                                m.signature_key});
  }
  return out;
}

// A payload is rich when it is a JSON object whose "version" is the unsigned integer 3.
bool is_rich_payload(std::string_view payload) {
  // Leading JSON white space is skipped, and anything not starting an object is turned away
  // without decoding. {"version":3,"x":1} is rich; {"version":2}, an object without a version and
  // malformed JSON are not, and go on to the plain reader, which makes its own checks.
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || payload[first] != '{') return false;
  auto probe = records::decode_record_json<detail::VersionProbe>(payload);
  return probe && probe->version && *probe->version == 3;
}

}  // namespace

// A bad ID or a failed load is an error; false means the load worked and found no group.
StoreResult<bool> has_mls_conversation(const MlsProvider& provider, std::string_view conversation_id) {
  auto id = group_id_of(conversation_id);
  if (!id) return Err(id.error());
  auto group = mls::Group::load(*provider.storage, view_of(*id));
  if (!group) return Err(std::string("Could not inspect the encrypted MLS conversation."));
  return group->has_value();
}

// The Welcome is staged first and installed last. In between, the staged group must carry this
// conversation's ID and hold this device and the expected peer, each with the credential the
// caller passed in. A refusal on any of these points returns before the install.
StoreResult<void> join_mls_conversation(MlsProvider& provider, std::string_view conversation_id,
                                        std::string_view peer_identity_id, std::string_view peer_device_id,
                                        const DeviceCredential& peer_credential,
                                        const DeviceCredential& local_credential, ByteView welcome_bytes) {
  if (bad_identifier(conversation_id)) return Err(std::string("The conversation identifier is invalid."));
  if (welcome_bytes.empty() || welcome_bytes.size() > kMaxWelcomeBytes) {
    return Err(std::string("The MLS Welcome is empty or exceeds the supported limit."));
  }
  // The credential must be for the device this provider belongs to, or the group would be joined
  // with one device's keys under another device's credential.
  if (local_credential.body.device_id != provider.device_id) {
    return Err(std::string("The local MLS credential is not root-authorized."));
  }
  // Verified against the identity the credential itself names; that identity is then the one the
  // local member of the Welcome has to claim.
  auto local_ok = verify_device_credential(local_credential.body.identity_id, local_credential);
  if (!local_ok) return Err(local_ok.error());
  if (!*local_ok) return Err(std::string("The local MLS credential is not root-authorized."));
  auto message = mls::decode_mls_message(welcome_bytes);
  if (!message) return Err(std::string("The incoming MLS Welcome is malformed."));
  if (message->wire_format() != mls::WireFormat::welcome) {
    return Err(std::string("The incoming MLS message is not a Welcome."));
  }
  mls::GroupConfig config;
  config.out_of_order_tolerance = 5;
  config.maximum_forward_distance = 1000;
  auto staged = mls::StagedWelcome::stage(*provider.storage, *message, config, nullptr);
  if (!staged) return Err(std::string("The MLS library could not authenticate the Welcome."));
  auto id = group_id_of(conversation_id);
  if (!id) return Err(id.error());
  const auto gid = staged->group_id();
  // The four-iterator form also compares the lengths, so a group ID that merely begins with the
  // expected bytes does not match.
  if (!std::equal(gid.begin(), gid.end(), id->begin(), id->end())) {
    return Err(std::string("The Welcome belongs to a different conversation."));
  }
  const auto members = staged->members();
  // The count and the two flags work together. With exactly two members and both flags required,
  // each side appears once: two entries for this device would pass the count but leave peer_found
  // false.
  if (members.size() != 2) return Err(std::string("The Welcome does not contain exactly one peer and this device."));
  bool local_found = false, peer_found = false;
  const std::string& local_identity = local_credential.body.identity_id;
  for (const auto& m : members) {
    if (m.credential.type != mls::CredentialType::basic) {
      return Err(std::string("The Welcome contains an unsupported MLS credential."));
    }
    auto claim = read_mls_identity_claim(text_of(m.credential.identity));
    if (!claim) return Err(std::string("The Welcome contains an invalid Zantle member credential."));
    // A claim only selects which credential to test against. The check that follows also takes the
    // member's signature key, so the names alone do not make a member acceptable.
    if (claim->identity_id == local_identity && claim->device_id == provider.device_id) {
      if (auto c = check_member_credential(*claim, m.signature_key, local_identity, provider.device_id, peer_device_id,
                                           local_credential);
          !c) {
        return Err(c.error());
      }
      local_found = true;
    } else if (claim->identity_id == peer_identity_id && claim->device_id == peer_device_id) {
      if (auto c = check_member_credential(*claim, m.signature_key, peer_identity_id, peer_device_id,
                                           provider.device_id, peer_credential);
          !c) {
        return Err(c.error());
      }
      peer_found = true;
    } else {
      return Err(std::string("The Welcome contains a device outside the verified one-to-one pair."));
    }
  }
  if (!local_found || !peer_found) return Err(std::string("The Welcome is missing a root-authorized conversation member."));
  // Installing consumes the staged Welcome, so it must not be used after this line.
  auto group = std::move(*staged).install(*provider.storage);
  if (!group) return Err(std::string("The MLS library could not install the authenticated Welcome."));
  return {};
}

// The stored group and its peer member are checked before the message is decoded, and the sender,
// group and content type after it is processed. Only then is the payload read, first as a rich
// envelope if it says version 3, otherwise as a plain one. Whatever its form, the payload must
// name the same identity and device as the peer.
StoreResult<ProcessedMlsMessage> process_mls_message(MlsProvider& provider, std::string_view conversation_id,
                                                     std::string_view peer_identity_id,
                                                     std::string_view peer_device_id,
                                                     const DeviceCredential& peer_credential, ByteView message_bytes,
                                                     const CredentialVerifier& verify) {
  if (bad_identifier(conversation_id)) return Err(std::string("The conversation identifier is invalid."));
  if (message_bytes.empty() || message_bytes.size() > kMaxMlsMessageBytes) {
    return Err(std::string("The incoming MLS message is empty or too large."));
  }
  auto id = group_id_of(conversation_id);
  if (!id) return Err(id.error());
  auto loaded = mls::Group::load(*provider.storage, view_of(*id));
  if (!loaded) return Err(std::string("Could not load the encrypted MLS conversation."));
  if (!*loaded) return Err(std::string("No secure MLS conversation exists for this contact."));
  mls::Group& group = **loaded;
  const auto members = group.members();
  if (members.size() != 2) return Err(std::string("The MLS group is not a verified one-to-one conversation."));
  const auto views = member_views(members);
  // The views carry each member's signature key, so this is where the stored peer's key meets the
  // expected credential; the sender check further down passes an empty key.
  if (auto c = require_peer_member(views, peer_identity_id, peer_device_id, provider.device_id, peer_credential); !c) {
    return Err(c.error());
  }
  auto message = mls::decode_mls_message(message_bytes);
  if (!message) return Err(std::string("The incoming MLS message is malformed."));
  // Public and private group messages both continue; a Welcome belongs to join_mls_conversation
  // and is refused here.
  if (message->wire_format() != mls::WireFormat::public_message &&
      message->wire_format() != mls::WireFormat::private_message) {
    return Err(std::string("The incoming MLS message is not a group message."));
  }
  auto processed = group.process_message(*provider.storage, *message);
  if (!processed) return Err(std::string("The MLS library could not authenticate or decrypt the message."));
  if (!std::equal(processed->group_id.begin(), processed->group_id.end(), id->begin(), id->end())) {
    return Err(std::string("The MLS message belongs to a different conversation."));
  }
  if (processed->sender_credential.type != mls::CredentialType::basic) {
    return Err(std::string("The MLS sender uses an unsupported credential."));
  }
  auto sender = read_mls_identity_claim(text_of(processed->sender_credential.identity));
  if (!sender) return Err(std::string("The MLS sender credential is invalid."));
  if (auto c = check_member_credential(*sender, {}, peer_identity_id, peer_device_id, provider.device_id,
                                       peer_credential);
      !c) {
    return Err(c.error());
  }
  // Handshake content such as proposals and commits has no payload for the caller, so it ends in
  // an error instead of an empty message.
  if (processed->content_type != mls::ContentType::application) {
    return Err(std::string("The incoming MLS message is not an application message."));
  }
  const std::string_view payload(reinterpret_cast<const char*>(processed->application_data.data()),
                                 processed->application_data.size());
  constexpr std::string_view kSender = "The decrypted Zantle message does not match the verified sender.";
  if (is_rich_payload(payload)) {
    // A version 3 payload that also reads as a plain application envelope is ambiguous and is
    // refused, so no payload can be taken both ways.
    if (read_mls_application_envelope(payload)) return Err(std::string(kSender));
    auto rich = decode_rich_envelope(payload, verify);
    if (!rich) return Err(rich.error());
    if (auto c = validate_rich_envelope(*rich, verify); !c) return Err(c.error());
    // The envelope names its own sender, separately from the MLS credential. Without this
    // comparison an event signed for another device could be shown as coming from this peer.
    if (rich->identity_id != peer_identity_id || rich->device_id != peer_device_id) {
      return Err(std::string("The rich event does not match its authenticated delivery sender."));
    }
    return ProcessedMlsMessage{std::move(*rich)};
  }
  auto plain = read_mls_application_envelope(payload);
  if (!plain) return Err(std::string("The decrypted Zantle message has an invalid format."));
  // The plain form must say version 2 and carry a message ID and a text; an empty text is refused
  // as well as one above the limit.
  if (plain->version != 2 || plain->identity_id != peer_identity_id || plain->device_id != peer_device_id ||
      plain->message_id.empty() || plain->text.empty() || plain->text.size() > kMaxPlainMessageText) {
    return Err(std::string(kSender));
  }
  return ProcessedMlsMessage{
      PlainMessage{std::move(plain->message_id), std::move(plain->identity_id), std::move(plain->device_id),
                   std::move(plain->text)}};
}

// Removes the group from the provider's storage and leaves the mls_state marker row alone, since
// it has no access to the store. Calling it again is harmless: with no group left it returns
// false.
StoreResult<bool> delete_mls_conversation(MlsProvider& provider, std::string_view conversation_id) {
  auto id = group_id_of(conversation_id);
  if (!id) return Err(id.error());
  auto group = mls::Group::load(*provider.storage, view_of(*id));
  if (!group) return Err(std::string("Could not inspect the MLS group being deleted."));
  if (!*group) return false;
  auto erased = mls::Group::erase(*provider.storage, view_of(*id));
  if (!erased) return Err(std::string("Could not remove the MLS group secrets from local storage."));
  return true;
}

// The row is found by a keyed tag, opened with the store key, decoded, and its content checked
// against the conversation ID. No row gives an empty value, while a row that cannot be opened or
// belongs elsewhere is an error.
StoreResult<std::optional<SecretBytes>> read_mls_conversation_state(SecureStore& store,
                                                                   std::string_view conversation_id) {
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  auto conv = conversation_tag(store.key, conversation_id);
  if (!conv) return Err(conv.error());
  static constexpr std::string_view kRead = "Could not read the local MLS state";
  // Kept prepared: the contact list asks it of every contact on each refresh.
  auto stmt = store.db.cached("SELECT nonce, ciphertext FROM mls_state WHERE conversation_tag = ?1");
  if (!stmt) return Err(describe_store_error(kRead, stmt.error()));
  const SqlParam params[] = {ByteView(*conv)};
  if (auto r = bind_store_params(**stmt, params); !r) return Err(describe_store_error(kRead, r.error()));
  auto row = (*stmt)->step();
  if (!row) return Err(describe_store_error(kRead, row.error()));
  if (!*row) return std::optional<SecretBytes>{};
  Bytes nonce, ciphertext;
  if (auto c = read_store_columns(**stmt, kRead, nonce, ciphertext); !c) return Err(c.error());
  auto plain = open_secure_state_record(store.key, {kind::kMlsState, *conv, std::nullopt}, nonce, ciphertext);
  if (!plain) return Err(plain.error());
  auto state = read_stored_mls_state(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!state) return Err(std::string(delivery_text::kMlsStateUnreadable));
  if (auto c = check_stored_mls_state(*state, conversation_id); !c) return Err(c.error());
  // Only the inner state leaves this function; the record around it served the checks.
  return std::optional<SecretBytes>{std::move(state->state)};
}

// Looks up the same row as read_mls_conversation_state but fetches no ciphertext, so it costs no
// decryption and says nothing about whether the row would open.
StoreResult<std::optional<Bytes>> mls_conversation_state_nonce(SecureStore& store, std::string_view conversation_id) {
  if (auto c = check_identifier_text("conversation", conversation_id); !c) return Err(c.error());
  auto conv = conversation_tag(store.key, conversation_id);
  if (!conv) return Err(conv.error());
  static constexpr std::string_view kRead = "Could not read the local MLS state";
  auto stmt = store.db.cached("SELECT nonce FROM mls_state WHERE conversation_tag = ?1");
  if (!stmt) return Err(describe_store_error(kRead, stmt.error()));
  const SqlParam params[] = {ByteView(*conv)};
  if (auto r = bind_store_params(**stmt, params); !r) return Err(describe_store_error(kRead, r.error()));
  auto row = (*stmt)->step();
  if (!row) return Err(describe_store_error(kRead, row.error()));
  if (!*row) return std::optional<Bytes>{};
  Bytes nonce;
  if (auto c = read_store_columns(**stmt, kRead, nonce); !c) return Err(c.error());
  return std::optional<Bytes>{std::move(nonce)};
}

namespace {

// The answers' cache: the answer for one conversation and device, valid while the saved provider
// row and the conversation's marker row are the ones it was computed from (every write seals with
// a fresh nonce, and a deleted marker has none).
struct GroupReadyKey {
  // Both nonces take part in the ordering, so a write to either row leads to a key that has no
  // answer yet. Entries under old nonces are not looked up again and stay until the map is
  // cleared.
  Bytes provider_nonce;
  Bytes marker_nonce;
  std::string conversation_id;
  std::string identity_id;
  std::string device_id;
  auto operator<=>(const GroupReadyKey&) const = default;
};
constexpr std::size_t kGroupReadyEntries = 512;
// Guards the answers and the restore counter below.
std::mutex group_ready_mutex;
std::map<GroupReadyKey, bool> group_ready_answers;
std::uint64_t group_ready_restores = 0;

// The caller must hold group_ready_mutex; it is not recursive, so locking it here would deadlock.
// A full map is emptied whole: with 512 entries stored, the next insert leaves just one. An answer
// already present for the key is kept, because emplace does not overwrite.
void remember_group_ready(GroupReadyKey key, bool answer) {
  if (group_ready_answers.size() >= kGroupReadyEntries) group_ready_answers.clear();
  group_ready_answers.emplace(std::move(key), answer);
}

}  // namespace

// Every failure reads as false, since the result has no room for an error. The cheap nonce reads
// come first, then the cache, then the marker, and the provider is restored only when none of
// these settles it. Failures to read a nonce or the marker return without being remembered, so the
// next call tries again.
bool conversation_mls_group_ready(SecureStore& store, std::string_view conversation_id, std::string_view identity_id,
                                  std::string_view device_id, std::string_view device_keypair_text) {
  auto nonce = read_mls_provider_nonce(store);
  if (!nonce || !*nonce) return false;
  // The marker row's nonce is read every time: a conversation deleted without a provider write
  // must not keep answering true.
  auto marker_nonce = mls_conversation_state_nonce(store, conversation_id);
  if (!marker_nonce || !*marker_nonce) return false;
  GroupReadyKey key{std::move(**nonce), std::move(**marker_nonce), std::string(conversation_id),
                    std::string(identity_id), std::string(device_id)};
  {
    // The lock covers the lookup only and is released before the marker is read and opened.
    std::lock_guard lock(group_ready_mutex);
    if (auto it = group_ready_answers.find(key); it != group_ready_answers.end()) return it->second;
  }
  // Opened once under its nonce: a marker that names another conversation answers false.
  auto marker = read_mls_conversation_state(store, conversation_id);
  if (!marker || !*marker) return false;
  const SecretBytes& state = **marker;
  // The marker's state must be the conversation ID itself, byte for byte.
  const bool marked = std::string_view(reinterpret_cast<const char*>(state.data()), state.size()) == conversation_id;
  // Held to the end of the function, so threads that miss together do not restore the provider at
  // the same time.
  std::lock_guard lock(group_ready_mutex);
  if (!marked) {
    remember_group_ready(std::move(key), false);
    return false;
  }
  // The provider the connection keeps for this row (the one its last own write stored, or one
  // restored here before): a write of the provider changes the nonce and so misses every
  // conversation's answer at once, and the contact list then asks for each of them in turn; they
  // are answered from one restore, not one each, and none after the connection's own writes.
  bool answer = false;
  if (const auto* kept = kept_mls_provider(store, key.provider_nonce, identity_id, device_id)) {
    // A failed lookup counts as no group.
    auto has = provider_has_group(*kept, conversation_id);
    answer = has && *has;
  } else {
    ++group_ready_restores;
    // The row is read again here: the nonce read above belongs to it only if it is still the same.
    // The opened bytes are wiped when `saved` goes.
    if (auto saved = read_mls_provider_state(store); saved && *saved) {
      auto again = read_mls_provider_nonce(store);
      std::optional<MlsProvider> restored;
      auto has = provider_snapshot_has_group((*saved)->view(), identity_id, device_id, device_keypair_text,
                                             conversation_id, &restored);
      // If the row was rewritten in between, the restored provider is dropped and the answer stays
      // false under the old nonce; a later call reads the new nonce and works it out afresh.
      if (again && *again && **again == key.provider_nonce) {
        answer = has && *has;
        if (restored) keep_restored_mls_provider(store, key.provider_nonce, std::move(*restored));
      }
    }
  }
  remember_group_ready(std::move(key), answer);
  return answer;
}

// Counts the attempts to restore a provider from its saved row since the process started; answers
// from the cache or from a kept provider do not raise it.
std::uint64_t mls_group_ready_restores() {
  std::lock_guard lock(group_ready_mutex);
  return group_ready_restores;
}

}  // namespace zantle::secure_store
