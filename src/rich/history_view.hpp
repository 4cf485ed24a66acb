#pragma once
// The message rows of a conversation's rich history under the user's privacy settings: each
// displayable message with its current text, reactions, edit, delete, read and expiry state and a
// preview of the message it replies to; and the projection lookups of the rich-session code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  records::WipedText reaction;
  friend bool operator==(const RowReaction&, const RowReaction&) = default;
};

// A row holds a message text, its quote preview and reactions and an attachment's file key: every
// copy wipes them (rows are built, reordered, trimmed and handed on on every refresh of the pane).
struct RichHistoryRow {
  std::string message_id;
  std::string author_identity_id;
  std::string author_device_id;
  records::WipedText text;
  std::optional<records::Wiped<RichAttachment>> attachment;
  std::optional<std::string> reply_to;
  std::optional<records::WipedText> quote_preview;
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
  // When this device stored it (its own clock).
  std::uint64_t stored_at_unix = 0;
  // The message IDs of the rows this one was written after: its author's previous row, the row it
  // answers and the rows its author had read, reacted to, edited or deleted before writing it.
  std::vector<std::string> follows;
};

// Indices into rows, earliest first: each row after every row `edges` puts before it (first, then),
// and otherwise in the order of `base` (every index once, earliest first). Contradicting claims (a
// cycle) are broken at the row earliest in `base`.
std::vector<std::size_t> order_after_constraints(const std::vector<std::size_t>& base,
                                                 const std::vector<std::pair<std::size_t, std::size_t>>& edges);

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
