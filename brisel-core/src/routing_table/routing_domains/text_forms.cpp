/*
 * Builds nested text from the inside out: a function asks others for the text of its parts and
 * pushes multi-line parts to the right with indent_text. peer_info_text wraps node_info_text,
 * which numbers its crypto, dial info and relay entries through numbered_entries_text. The
 * alternate flag travels from peer to node to relay, where it changes the timestamps and the case
 * of the relay kind. In the counter summaries it changes only the layout, and the nested counts
 * stay in their one-line form. The functions keep no state between calls.
 */
#include "brisel-core/src/routing_table/routing_domains/text_forms.hpp"

#include <fmt/format.h>

#include "brisel-tools/src/raw_timestamp.hpp"

namespace brisel {
namespace {

// The plain form prints the raw number; only the alternate form goes through format_timestamp.
std::string tf_timestamp(Timestamp ts, bool alternate) { return alternate ? format_timestamp(ts) : std::to_string(ts); }

// Walks a fixed list and not the set, so the order of the names does not depend on how the set was
// filled: with TCP and UDP in it, UDP comes first. A type that is not in this list is left out
// silently, so a new protocol must be added here too. An empty set gives an empty text.
std::string tf_protocols(ProtocolTypeSet set) {
  std::string out;
  for (auto p : {ProtocolType::UDP, ProtocolType::TCP, ProtocolType::WS}) {
    if (!set.contains(p)) continue;
    if (!out.empty()) out += " | ";
    out += protocol_type_name(p);
  }
  return out;
}

// Same scheme as tf_protocols, with IPV6 ahead of IPV4.
std::string tf_address_types(AddressTypeSet set) {
  std::string out;
  for (auto a : {AddressType::IPV6, AddressType::IPV4}) {
    if (!set.contains(a)) continue;
    if (!out.empty()) out += " | ";
    out += address_type_name(a);
  }
  return out;
}

std::string tf_codes(const std::vector<FourCC>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i) out += ", ";
    out += codes[i].to_string();
  }
  return out + "]";
}

}  // namespace

// The entries "x" and "y\nz" give the lines "0: x", "1:", "    y" and "    z". The separator goes
// before every entry but the first, so the join adds no line break at the end and callers append
// their own.
std::string numbered_entries_text(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "\n";
    if (entries[i].find('\n') == std::string::npos) {
      out += fmt::format("{}: {}", i, entries[i]);
    } else {
      out += fmt::format("{}:\n{}", i, indent_text(entries[i]));
    }
  }
  return out;
}

std::string indent_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  // One line a round: "a\r\n\nb" gives "    a", then an empty line without spaces, then "    b".
  // Only one '\r' right before the break, or at the end of the text, is removed.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      out += "    ";
      out += line;
    }
    // The last line has no break to copy. A text that ends in "\n" leaves by the loop condition
    // instead, with its break already written.
    if (last) break;
    out += "\n";
    pos = end + 1;
  }
  return out;
}

std::string dial_info_detail_text(const DialInfoDetail& detail) {
  return std::string(dial_info_class_name(detail.class_)) + ":" + dial_info_to_string(detail.dial_info);
}

std::string node_id_list_text(const NodeIdGroup& ids) {
  return bracketed_list_text(ids, [](const auto& id) { return typed_key_display(id); }, ",");
}

std::string node_info_text(const NodeInfo& info, bool alternate) {
  std::vector<std::string> crypto;
  for (const auto& c : info.crypto_info_list) crypto.push_back(c.kind.to_string() + ": " + bare_key_to_text(c.public_key.view()));
  std::vector<std::string> details;
  for (const auto& d : info.dial_info_detail_list) details.push_back(dial_info_detail_text(d));
  std::vector<std::string> relays;
  // A relay's text has several lines, so it goes below its number. The indents add up: four spaces
  // for the number and four for the list label, and peer_info_text adds four more.
  for (const auto& r : info.relay_info_list) relays.push_back(relay_info_text(r, alternate));
  std::string out;
  out += "timestamp:          " + tf_timestamp(info.timestamp, alternate) + "\n";
  out += "envelope_support:   " + tf_codes(info.envelope_support) + "\n";
  // Without crypto entries the label is followed by a blank line, where the two lists below print
  // "None".
  out += "crypto_info_list:\n" + indent_text(numbered_entries_text(crypto)) + "\n";
  out += "capabilities:       " + tf_codes(info.capabilities) + "\n";
  out += "outbound_protocols: " + tf_protocols(info.outbound_protocols) + "\n";
  out += "address_types:      " + tf_address_types(info.address_types) + "\n";
  out += "dial_info_detail_list:\n" + (details.empty() ? std::string("None") : indent_text(numbered_entries_text(details))) + "\n";
  out += "relay_info_list:\n" + (relays.empty() ? std::string("None") : indent_text(numbered_entries_text(relays)));
  return out;
}

std::string relay_info_text(const RelayInfo& relay, bool alternate) {
  std::string out;
  out += "timestamp: " + tf_timestamp(relay.timestamp, alternate) + "\n";
  out += "node_ids: " + node_id_list_text(relay.node_ids) + "\n";
  out += "outbound_protocols: " + tf_protocols(relay.outbound_protocols) + "\n";
  out += "address_types: " + tf_address_types(relay.address_types) + "\n";
  out += "dial_info_detail_list:\n";
  // Not numbered, unlike the list in node_info_text. With no dial infos the label is followed
  // directly by the relay_kind line.
  for (const auto& d : relay.dial_info_detail_list) out += indent_text(dial_info_detail_text(d)) + "\n";
  const bool inbound = relay.relay_kind == RelayKind::Inbound;
  out += "relay_kind: ";
  out += alternate ? (inbound ? "Inbound" : "Outbound") : (inbound ? "inbound" : "outbound");
  return out;
}

std::string peer_info_text(const PeerInfo& peer, bool alternate) {
  return "routing_domain: " + std::string(routing_domain_name(peer.routing_domain)) + "\nnode_ids: " +
         node_id_list_text(peer.node_ids) + "\nnode_info:\n" + indent_text(node_info_text(peer.node_info, alternate));
}

std::string capability_counts_text(const CapabilityCounts& c, bool alternate) {
  if (alternate) {
    return fmt::format("any={}\nconnectivity={}\ndistance_metric={}", c.any_capabilities, c.connectivity_capabilities,
                       c.distance_metric_capabilities);
  }
  return fmt::format("{{any={}, connectivity={}, distance_metric={}}}", c.any_capabilities, c.connectivity_capabilities,
                     c.distance_metric_capabilities);
}

// The counts are asked for without the alternate flag, so each group stays on one line in braces
// even when the groups go on lines of their own.
std::string entry_summary_detail_text(const EntrySummaryDetail& d, bool alternate) {
  if (alternate) {
    return fmt::format("total: {}\nmaybe_live: {}\nlive: {}\nlive_external: {}\nresponsive: {}",
                       capability_counts_text(d.total), capability_counts_text(d.maybe_live),
                       capability_counts_text(d.live), capability_counts_text(d.live_external),
                       capability_counts_text(d.responsive));
  }
  return fmt::format("total:{} / maybe_live:{} / live:{} / live_external:{} / responsive:{}",
                     capability_counts_text(d.total), capability_counts_text(d.maybe_live),
                     capability_counts_text(d.live), capability_counts_text(d.live_external),
                     capability_counts_text(d.responsive));
}

std::string low_water_mark_text(const LowWaterMark& mark, bool alternate) {
  if (mark.per_crypto_kind.empty()) return "None";
  std::string out;
  for (const auto& [kind, counts] : mark.per_crypto_kind) {
    if (!out.empty()) out += alternate ? "\n" : ", ";
    out += alternate ? kind.to_string() + ": " + capability_counts_text(counts)
                     : kind.to_string() + "(" + capability_counts_text(counts) + ")";
  }
  return out;
}

// The steps are powers of 1024 and each limit belongs to the next unit: 1023 prints "1023B" and
// 1024 prints "1.000KB". There is no unit above GB, so 2^40 bytes print "1024.000GB".
std::string fmt_byte_count(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1ull << 10;
  constexpr std::uint64_t kMiB = 1ull << 20;
  constexpr std::uint64_t kGiB = 1ull << 30;
  if (bytes < kKiB) return fmt::format("{}B", bytes);
  if (bytes < kMiB) return fmt::format("{:.3f}KB", static_cast<double>(bytes) / 1024.0);
  // The shift drops what is below a whole KiB before the division: 1572864 >> 10 is 1536, and 1536
  // / 1024.0 prints "1.500MB".
  if (bytes < kGiB) return fmt::format("{:.3f}MB", static_cast<double>(bytes >> 10) / 1024.0);
  return fmt::format("{:.3f}GB", static_cast<double>(bytes >> 20) / 1024.0);
}

std::string protocol_address_pair_text(ProtocolType protocol, AddressType address_type) {
  return std::string(protocol_type_name(protocol)) + "/" + std::string(address_type_name(address_type));
}


}  // namespace brisel
