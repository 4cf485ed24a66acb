#pragma once
// Digests of the state an operation or a queued message was based on, so the UI thread can tell
// later whether that state is still the same; and the ordering of text pairs.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "brisel-tools/src/result.hpp"
#include "src/records/contacts.hpp"

namespace zantle {

// SHA-256 over the book's compact JSON, its read-only mark, the legacy root key text and the
// legacy sync state's compact JSON ("null" without one). Every intermediate text is wiped.
brisel::Result<std::array<std::uint8_t, 32>, std::string> root_operation_context_digest(const AddressBook& book);

// Unpadded base64url of the SHA-256 of [identity ID, device ID, contact's address, local
// credential or null, the credential of the contact's messaging target or null].
std::string contact_context_digest(const AddressBook& book, const SavedContact& contact);

// First texts bytewise (a prefix first), then the second texts.
bool text_pair_less(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b);

}  // namespace zantle
