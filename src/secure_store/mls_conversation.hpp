#pragma once
// One conversation's MLS group inside a loaded provider: joining from a Welcome that holds exactly
// the verified device pair, processing an incoming message from the verified peer only, deleting
// the group; and reading the conversation's MLS marker row. The group operations change only the
// provider in memory: the caller saves it after a success and drops it after an error.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/records/identity.hpp"
#include "src/records/rich_checks.hpp"
#include "src/records/rich_envelope.hpp"
#include "src/secure_store/local_identity.hpp"
#include "src/secure_store/mls_provider.hpp"

namespace zantle::secure_store {

inline constexpr std::size_t kMaxWelcomeBytes = 262144;
inline constexpr std::size_t kMaxMlsMessageBytes = 32768;
inline constexpr std::size_t kMaxPlainMessageText = 16384;

StoreResult<bool> has_mls_conversation(const MlsProvider& provider, std::string_view conversation_id);

StoreResult<void> join_mls_conversation(MlsProvider& provider, std::string_view conversation_id,
                                        std::string_view peer_identity_id, std::string_view peer_device_id,
                                        const DeviceCredential& peer_credential,
                                        const DeviceCredential& local_credential, ByteView welcome_bytes);

struct PlainMessage {
  std::string message_id;
  std::string identity_id;
  std::string device_id;
  std::string text;
};
using ProcessedMlsMessage = std::variant<PlainMessage, RichEnvelopeV3>;

StoreResult<ProcessedMlsMessage> process_mls_message(MlsProvider& provider, std::string_view conversation_id,
                                                     std::string_view peer_identity_id,
                                                     std::string_view peer_device_id,
                                                     const DeviceCredential& peer_credential, ByteView message_bytes,
                                                     const CredentialVerifier& verify);

// True when a group was removed.
StoreResult<bool> delete_mls_conversation(MlsProvider& provider, std::string_view conversation_id);

// The conversation's marker state bytes, or nothing without a row.
StoreResult<std::optional<SecretBytes>> read_mls_conversation_state(SecureStore& store,
                                                                   std::string_view conversation_id);
// The marker row's sealing nonce, read without opening the row (each write seals afresh, so an
// unchanged nonce means unchanged bytes); nothing without a row.
StoreResult<std::optional<Bytes>> mls_conversation_state_nonce(SecureStore& store, std::string_view conversation_id);

// Whether the conversation has its MLS marker (naming that conversation) and the saved provider,
// restored for this identity, device and device key, holds its group; any error answers false.
// Answers are kept while the provider and marker rows keep their sealing nonces, and the provider
// is restored once for each saved row, however many conversations are asked about.
bool conversation_mls_group_ready(SecureStore& store, std::string_view conversation_id, std::string_view identity_id,
                                  std::string_view device_id, std::string_view device_keypair_text);
// How many times conversation_mls_group_ready restored a saved provider, since start.
std::uint64_t mls_group_ready_restores();

}  // namespace zantle::secure_store
