#pragma once
// The identity's roster record in the DHT (BRS0, DFLT with one owner subkey, owned by the identity
// root key, encrypted with the 32-byte roster record key): publishing a root-signed roster into it,
// never over a foreign, unreadable, newer or conflicting value, and reading it back, checked for
// its writer and its validity. Every path leaves the record closed.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-tools/src/result.hpp"
#include "src/backend/backend_command.hpp"
#include "src/mailbox/record_access.hpp"

namespace zantle {

// The roster record key text the record now has (a fresh one after a create), or a message.
boost::asio::awaitable<brisel::Result<std::string, std::string>> publish_roster_record(mailbox::JobContext context,
                                                                                      const command::PublishRoster& job);

// The roster's compact JSON, or a message. `require_fresh`: signed at most 600 s ago; else valid
// and of the current format.
boost::asio::awaitable<brisel::Result<std::string, std::string>> lookup_roster_record(mailbox::JobContext context,
                                                                                     std::string identity_id,
                                                                                     std::string roster_record_key,
                                                                                     bool require_fresh);

}  // namespace zantle
