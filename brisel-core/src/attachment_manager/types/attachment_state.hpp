#pragma once
// The node's attachment state and the record published to the application on every change.
#include <cstdint>
#include <optional>
#include <string_view>

#include "brisel-core/src/types/enum_text_formatter.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

enum class AttachmentState : std::uint8_t {
  Detached = 0,
  Attaching = 1,
  AttachedWeak = 2,
  AttachedFair = 3,
  AttachedGood = 4,
  AttachedStrong = 5,
  AttachedFull = 6,
  Detaching = 7,
};

// "detached", "attaching", "attached_weak", ...
std::string_view attachment_state_text(AttachmentState state);
// The variant name ("AttachedWeak"): the printable form and the alternate text form.
std::string_view attachment_state_name(AttachmentState state);
// Attaching to AttachedFull count as attached for every decision; Detached and Detaching do not.
bool is_attached(AttachmentState state);

struct BriselStateAttachment {
  AttachmentState state = AttachmentState::Detached;
  bool public_internet_ready = false;
  bool local_network_ready = false;
  TimestampDuration uptime = 0;
  std::optional<TimestampDuration> attached_uptime;
  std::uint64_t reliable_peer_count = 0;
  std::uint64_t live_peer_count = 0;
  std::uint64_t estimated_network_size = 0;
  std::optional<TimestampDuration> median_latency;
  std::uint64_t over_attached_nodes = 0;

  friend bool operator==(const BriselStateAttachment&, const BriselStateAttachment&) = default;
};

}  // namespace brisel

// "attached_strong" plain, "AttachedStrong" alternate; never padded.
template <>
struct fmt::formatter<brisel::AttachmentState>
    : brisel::EnumTextFormatter<brisel::AttachmentState, brisel::attachment_state_text,
                                brisel::attachment_state_name> {};
