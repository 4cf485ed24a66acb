#pragma once
// The message rows of a conversation's rich history under the user's privacy settings: each
// displayable message with its current text, reactions, edit, delete, read and expiry state and a
// preview of the message it replies to; and the projection lookups of the rich-session code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/records/rich_state.hpp"

namespace zantle::rich {

inline constexpr std::size_t kQuotePreviewCharacters = 160;
inline constexpr std::size_t kMaxHistoryRowLimit = 512;

struct RichHistoryPolicy {
  std::optional<std::uint64_t> retention_seconds;
  std::size_t row_limit = kMaxHistoryRowLimit;
  bool read_receipts = false;
  bool typing_indicators = false;
};

struct RowReaction {
  std::string identity_id;
  std::string device_id;
  std::string reaction;
  friend bool operator==(const RowReaction&, const RowReaction&) = default;
};

struct RichHistoryRow {
  std::string message_id;
  std::string author_identity_id;
  std::string author_device_id;
  std::string text;
  std::optional<RichAttachment> attachment;
  std::optional<std::string> reply_to;
  std::optional<std::string> quote_preview;
  std::vector<RowReaction> reactions;
  bool edited = false;
  bool deleted = false;
  bool expired = false;
  bool read = false;
  std::uint64_t created_at_unix = 0;
  // The author's own order of its events (session generation, then sequence): what orders texts
  // written within one second.
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  // A group text's group and logical message, for the group view.
  std::optional<std::string> group_id;
  std::optional<std::string> logical_message_id;
};

struct TypingIndicator {
  std::string identity_id;
  std::string device_id;
  std::uint64_t expires_at_unix = 0;
};

brisel::Result<std::vector<RichHistoryRow>, std::string> build_rich_history_rows(const RichProjection& projection,
                                                                                 const RichHistoryPolicy& policy,
                                                                                 std::uint64_t now,
                                                                                 const CredentialVerifier& verify);
brisel::Result<std::optional<std::pair<std::string, std::string>>, std::string> projection_message_author(
    const RichProjection& projection, std::string_view message_id, const CredentialVerifier& verify);
brisel::Result<std::optional<TypingIndicator>, std::string> active_peer_typing(const RichProjection& projection,
                                                                               bool show_typing, std::uint64_t now,
                                                                               const CredentialVerifier& verify);

}  // namespace zantle::rich
