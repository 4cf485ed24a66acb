#pragma once
// The signed version 1 bootstrap TXT record that names a test network's bootstrap node: what the
// DNS server of the network serves under the bootstrap name (a node's own BOOT answer never names
// itself, so the first peer comes from this record).
#include <cstdint>
#include <string>

#include "brisel-core/src/types/typed_keys.hpp"

namespace zantle::e2e {

// "1|0|<node key>|<address>|<protocols>|<unix seconds>|<signature>": `node_key` in its text form
// ("BRS0:<base64url>"), `protocols` such as "U5150,T5150", signed with `signer` (BRS0).
std::string signed_bootstrap_txt(const brisel::KeyPair& signer, const std::string& node_key, const std::string& address,
                                 const std::string& protocols, std::uint64_t unix_seconds);

}  // namespace zantle::e2e
