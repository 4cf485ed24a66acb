#pragma once
// The multi-line text forms the routing-domain log lines print (peer infos, node infos, relay
// entries, dial info details, the domain counters) and a few short forms printed next to them
// (byte counts, protocol/address pairs, keyed numbers, descriptor markers). Nothing parses them.
// The alternate form of a value passes itself on to the nested values that print alike.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/routing_table/types/entry_summary.hpp"
#include "brisel-core/src/types/descriptor_markers.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/routing_table/routing_domains/public_internet_persisted_state.hpp"

namespace brisel {

// Four spaces before every non-empty line; "\r\n" becomes "\n"; a final line break is kept only
// when the text had one.
std::string indent_text(std::string_view text);
// Entries numbered from 0 ("0: text"), one a line; a multi-line entry goes below its number
// ("0:"), indented. An empty list gives an empty text.
std::string numbered_entries_text(const std::vector<std::string>& entries);
// "Direct:" followed by the dial info's text.
std::string dial_info_detail_text(const DialInfoDetail& detail);
// "[a, b]": each item's text between brackets, `separator` between them.
template <class Range, class Text>
std::string bracketed_list_text(const Range& items, Text&& text, std::string_view separator = ", ") {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    out += text(item);
  }
  return out + "]";
}
// "[BRS0:...,ZZZ0:...]"
std::string node_id_list_text(const NodeIdGroup& ids);
std::string node_info_text(const NodeInfo& info, bool alternate = false);
std::string relay_info_text(const RelayInfo& relay, bool alternate = false);
std::string peer_info_text(const PeerInfo& peer, bool alternate = false);
// "{any=1, connectivity=0, distance_metric=1}"; alternate: one "name=value" per line.
std::string capability_counts_text(const CapabilityCounts& counts, bool alternate = false);
std::string entry_summary_detail_text(const EntrySummaryDetail& detail, bool alternate = false);
// "BRS0({any=...})" joined by ", " (alternate: "BRS0: {...}" one per line); "None" when empty.
std::string low_water_mark_text(const LowWaterMark& mark, bool alternate = false);

// "1023B", "1.000KB", "1.500KB", "1.000MB", "1.000GB".
std::string fmt_byte_count(std::uint64_t bytes);
// "TCP/IPV4"
std::string protocol_address_pair_text(ProtocolType protocol, AddressType address_type);
// "<typed key>:<number>"
template <class Bare>
std::string typed_key_with_number_text(const CryptoTyped<Bare>& key, std::uint64_t number);
// send_descriptor_marker and descriptor_mode_marker: types/descriptor_markers.hpp (the RPC
// operations print them too).

}  // namespace brisel

#include "brisel-core/src/types/key_text.hpp"

namespace brisel {

template <class Bare>
std::string typed_key_with_number_text(const CryptoTyped<Bare>& key, std::uint64_t number) {
  return typed_key_display(key) + ":" + std::to_string(number);
}

}  // namespace brisel
