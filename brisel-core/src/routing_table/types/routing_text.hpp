#pragma once
// Plain and alternate text forms of the small routing values that log lines print again and again
// (the alternate forms are the short codes state-change lines use), so that every line reads the same.
#include <string>
#include <string_view>

#include "brisel-core/src/types/safety.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/src/routing_table/types/node_info.hpp"
#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {

// "LocalNetwork" / "PublicInternet"; alternate "LOC" / "PUB".
std::string_view routing_domain_display(RoutingDomain d, bool alternate = false);
// "IPV6" / "IPV4" in both forms.
std::string_view address_type_display(AddressType a, bool alternate = false);
// "PreferUnordered" / "PreferOrdered" / "EnsureOrdered"; alternate "PRU" / "PRO" / "ENO".
std::string_view sequencing_display(Sequencing s, bool alternate = false);
// "LowLatency" / "Reliable"; alternate "low" / "rel".
std::string_view stability_display(Stability s, bool alternate = false);
// "Unsafe(<sequencing>)" or "Safe(<spec>)", the inner value in the same form as the whole.
std::string safety_selection_display(const SafetySelection& s, bool alternate = false);
// A timestamp: microseconds; alternate the readable date and time.
std::string timestamp_display(Timestamp ts, bool alternate = false);
// "Keepalive:<time>\nOptimized:<time>".
std::string keepalive_optimized_display(Timestamp keepalive, Timestamp optimized, bool alternate = false);

// A key pair for logs: the public key in base64url, ":", then one "*" for each character the secret
// key's base64url text would have (the secret itself is never encoded); the typed pair puts its
// kind and ":" in front.
std::string bare_key_pair_masked_display(const BareKeyPair& pair);
std::string key_pair_masked_display(const KeyPair& pair);

}  // namespace brisel
