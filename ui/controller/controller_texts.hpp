/*
 * Holds status and error wording as compile-time string views over literals, so a caller that
 * needs an owned string makes a copy, as the guards and conversation handlers do. The constants
 * are inline, so the source files that include them share one definition. One function stands
 * apart: it turns raw bytes into text.
 */
#pragma once
// The controller's fixed texts: every answer is a complete sentence, shown as it stands.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zantle::ui::texts {

inline constexpr std::string_view kMessageRequestCounterExhausted = "The message request counter is exhausted.";
// The contact roster refresh shows this when next_request_id has no ID left to give, before a job
// is queued.
inline constexpr std::string_view kMessagingRequestCounterExhausted = "The messaging request counter is exhausted.";
inline constexpr std::string_view kNoSignedDeviceCredential = "This installation has no signed device credential.";
inline constexpr std::string_view kApprovalCounterExhausted = "The pairing approval request counter is exhausted.";
inline constexpr std::string_view kNoSignedRoster = "This identity has no signed device roster yet.";
inline constexpr std::string_view kCompletionCounterExhausted = "The pairing completion counter is exhausted.";
// Reported when the backend cell is empty, which a roster refresh finds out only after it has
// taken a request ID.
inline constexpr std::string_view kNodeNotRunning = "The Brisel node is not running.";
inline constexpr std::string_view kContactGone = "The selected contact no longer exists.";
inline constexpr std::string_view kRefreshedRosterWithoutDevices = "The refreshed contact roster has no active devices.";
inline constexpr std::string_view kRosterNotSavedWithoutStore =
    "Protected message storage is unavailable. The refreshed device roster was not saved, so the existing "
    "conversation history remains linked.";
// The conversation handlers use this one when the store cell is empty: sending needs a store, and
// so does deleting a conversation that has an ID.
inline constexpr std::string_view kMessageStorageUnavailable = "Protected message storage is unavailable.";
inline constexpr std::string_view kStorageUnavailable = "Protected storage is unavailable.";
inline constexpr std::string_view kQueuedMessageGone = "The queued message was already sent or removed.";
inline constexpr std::string_view kRecoveryRosterUndecodable = "The refreshed recovery roster could not be decoded.";
inline constexpr std::string_view kRecoveryCounterExhausted = "The recovery request counter is exhausted.";
inline constexpr std::string_view kPairingRequestCleared =
    "The local pairing request was cleared before the roster check completed.";
inline constexpr std::string_view kFetchedRosterUndecodable = "The fetched signed roster could not be decoded.";
// Answers a refused close, while the next text answers a refused action. Both depend on the same
// flag.
inline constexpr std::string_view kFinishingProtectedUpdate =
    "Finishing a protected local update. Close the window after it completes.";
inline constexpr std::string_view kProtectedUpdateBeingSaved =
    "A protected update is being saved. Retry this action after it completes.";
inline constexpr std::string_view kAnotherRootOperationPending =
    "Another Windows verification or root operation is still pending. Finish it before retrying.";

inline constexpr std::string_view kLinkedQueueFull = "The bounded linked-device request queue is full.";
inline constexpr std::string_view kLinkedRequestIdReused = "A linked-device request ID was reused.";
inline constexpr std::string_view kLocalRosterUnavailable = "The local roster is unavailable.";
inline constexpr std::string_view kLinkedAckNeedsRosterRead =
    "A current own-device roster read is required before ACK polling.";
inline constexpr std::string_view kLinkedAckReadTooLarge = "The linked-device ACK read exceeds its bounded mailbox.";

// Unlike the texts above, this and the next are bare lower-case words, not sentences.
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kBriselUnavailableRetrying = "Brisel is unavailable. Retrying automatically.";
// The leading space lets it follow directly on a finished sentence.
inline constexpr std::string_view kRetryingSuffix = " Retrying automatically.";

// The bytes as a text when they are valid UTF-8, else nothing.
std::optional<std::string> text_from_utf8(std::span<const unsigned char> bytes);

}  // namespace zantle::ui::texts
