/*
 * Turns attachment states into their two text forms and decides which of them count as attached;
 * the formatter in the header prints through the first two functions.
 */
#include "brisel-core/src/attachment_manager/types/attachment_state.hpp"

namespace brisel {

std::string_view attachment_state_text(AttachmentState state) {
  switch (state) {
    case AttachmentState::Detached: return "detached";
    case AttachmentState::Attaching: return "attaching";
    case AttachmentState::AttachedWeak: return "attached_weak";
    case AttachmentState::AttachedFair: return "attached_fair";
    case AttachmentState::AttachedGood: return "attached_good";
    case AttachmentState::AttachedStrong: return "attached_strong";
    case AttachmentState::AttachedFull: return "attached_full";
    case AttachmentState::Detaching: return "detaching";
  }
  // Reached only by a value outside the enumerators, such as 8 cast to the type; with no default
  // above, compilers can warn about an enumerator without a case.
  return "unknown";
}

std::string_view attachment_state_name(AttachmentState state) {
  switch (state) {
    case AttachmentState::Detached: return "Detached";
    case AttachmentState::Attaching: return "Attaching";
    case AttachmentState::AttachedWeak: return "AttachedWeak";
    case AttachmentState::AttachedFair: return "AttachedFair";
    case AttachmentState::AttachedGood: return "AttachedGood";
    case AttachmentState::AttachedStrong: return "AttachedStrong";
    case AttachmentState::AttachedFull: return "AttachedFull";
    case AttachmentState::Detaching: return "Detaching";
  }
  return "Unknown";
}

bool is_attached(AttachmentState state) {
  // Tested by exclusion: an enumerator added later counts as attached until it is named here.
  return state != AttachmentState::Detached && state != AttachmentState::Detaching;
}

}  // namespace brisel
