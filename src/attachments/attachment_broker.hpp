#pragma once
// The in-process attachment broker the desktop stages, reads and inspects files through. A request
// is a JSON object whose "op" names one of six operations; the broker keeps no state between
// requests (uploads live in the protected upload records, finished files in the attachment store).
// In-process only: no socket, no other process reaches it.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "src/attachments/upload_staging.hpp"

namespace zantle::attachments {

inline constexpr std::uint64_t kBrokerRangeBytes = 49152;
inline constexpr std::size_t kMaxBrokerDataText = 65536;

struct BrokerOutcome {
  enum class Kind : std::uint8_t { Declined, Failed, Answered };
  Kind kind = Kind::Declined;
  std::string message;          // Failed
  brisel::SecretString answer;  // Answered: compact JSON, members in ascending byte order
};

BrokerOutcome handle_attachment_broker_request(const AddressBook& book, SecureStore& store,
                                               const nlohmann::json& request, std::uint64_t now_unix);

// The desktop's entry: the system clock's time (refused before the Unix epoch), and a request
// that is not the broker's as "The attachment operation is unavailable.".
StoreResult<brisel::SecretString> run_attachment_operation(const AddressBook& book, SecureStore& store,
                                                           const nlohmann::json& request);

// An answer object as its compact text. The text is written into memory that is wiped whenever it
// is given back, so a read answer's file text leaves no copy as it grows; the object's "data_b64"
// text is wiped too.
brisel::SecretString broker_answer_text(nlohmann::json& object);

// Field readers every operation uses.
StoreResult<std::string> read_broker_field(const nlohmann::json& request, std::string_view name, std::size_t max);
StoreResult<std::int32_t> read_broker_contact_id(const nlohmann::json& request);
StoreResult<std::uint64_t> read_broker_index(const nlohmann::json& request);

}  // namespace zantle::attachments
