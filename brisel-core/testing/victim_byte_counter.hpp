#pragma once
// What a victim's namespace receives from a node under attack, counted by nftables in that
// namespace's input chain: the reflection tests forge the victim's source and weigh what comes back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/types/dial_info.hpp"
#include "brisel-core/testing/netns_harness.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"

namespace brisel::testing {

// Root, namespaces, nft for the counter and /usr/bin/python3 for the forger.
inline bool victim_counting_ready() {
  return !NetnsHarness::unavailable_reason() && NetnsHarness::sh("test -x /usr/bin/python3").first == 0 &&
         NetnsHarness::sh("command -v nft").first == 0;
}

// Starts counting in `ns` what arrives from `from` (a table of the test's own, gone with the namespace).
inline bool start_victim_counting(const std::string& ns, const Address& from) {
  return NetnsHarness::sh(fmt::format(
                              "ip netns exec {0} nft add table inet zzz0_reflect && "
                              "ip netns exec {0} nft add chain inet zzz0_reflect input '{{ type filter hook input priority 0; }}' && "
                              "ip netns exec {0} nft add rule inet zzz0_reflect input ip6 saddr {1} counter",
                              ns, from.to_string()))
             .first == 0;
}

// The bytes counted so far; -1 when the counter cannot be read.
inline long victim_counted_bytes(const std::string& ns) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} nft list chain inet zzz0_reflect input", ns));
  const auto at = out.second.find("bytes ");
  if (out.first != 0 || at == std::string::npos) return -1;
  return std::stol(out.second.substr(at + 6));
}

// The most the victim may receive for what was forged in its name: three times its bytes, as the
// victim's counter weighs them (each packet's IPv6 and UDP headers too; the forger counts payloads).
inline long reflection_allowed(std::size_t forged_bytes, std::size_t datagrams) {
  return static_cast<long>(3 * (forged_bytes + 48 * datagrams));
}

// The datagram payload bytes counted so far (each packet's IPv6 and UDP headers taken off, as a
// node's send budget weighs what it writes); -1 when the counter cannot be read.
inline long victim_counted_payload(const std::string& ns) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} nft list chain inet zzz0_reflect input", ns));
  const auto packets = out.second.find("packets ");
  const auto bytes = out.second.find("bytes ");
  if (out.first != 0 || packets == std::string::npos || bytes == std::string::npos) return -1;
  return std::stol(out.second.substr(bytes + 6)) - 48 * std::stol(out.second.substr(packets + 8));
}

// The most an address that never sent a byte may receive from a node since `since`: its
// first-contact budget (the node's send gate's), at once and as regained every second since (a
// started second counted whole).
inline long first_contact_allowed(std::chrono::steady_clock::time_point since) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count() + 1;
  return static_cast<long>(kFirstContactUdpBytesBurstPerAddress) +
         static_cast<long>(kFirstContactUdpBytesPerAddressPerS) * static_cast<long>(seconds);
}

// The packets counted so far; -1 when the counter cannot be read.
inline long victim_counted_packets(const std::string& ns) {
  const auto out = NetnsHarness::sh(fmt::format("ip netns exec {} nft list chain inet zzz0_reflect input", ns));
  const auto at = out.second.find("packets ");
  if (out.first != 0 || at == std::string::npos) return -1;
  return std::stol(out.second.substr(at + 8));
}

// The most an honest first hop may receive from a node since `since` for reply routes others built:
// its host's reply-route bytes (the node's send gate's), at once and as regained every second since.
inline long reply_route_allowed(std::chrono::steady_clock::time_point since) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count() + 1;
  return static_cast<long>(kReplyRouteUdpBytesBurstPerHost) +
         static_cast<long>(kReplyRouteUdpBytesPerHostPerS) * static_cast<long>(seconds);
}

// The most a relay may receive from a node since `since` for the nodes behind it: its host's
// relay-client bytes (the node's send gate's), at once and as regained every second since.
inline long relay_client_allowed(std::chrono::steady_clock::time_point since) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count() + 1;
  return static_cast<long>(kRelayClientUdpBytesBurstPerHost) +
         static_cast<long>(kRelayClientUdpBytesPerHostPerS) * static_cast<long>(seconds);
}

// Each record of a forger's file: a 2-byte big-endian length, then one datagram (an envelope in one
// fragment frame).
inline void add_forged_datagram(Bytes& file, const Bytes& sealed, std::uint16_t sequence) {
  const Bytes frame = build_fragment_frame(ByteView(sealed.data(), sealed.size()), 0,
                                           static_cast<std::uint16_t>(sealed.size()), sequence);
  file.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
  file.push_back(static_cast<std::uint8_t>(frame.size()));
  file.insert(file.end(), frame.begin(), frame.end());
}

// Runs the forger `script` of brisel-core/tests/rpc_dht in namespace `ns` on `file` (written for
// it under a name of this process's, removed after) with `args` after the file's path; what it printed.
inline std::string run_forger(const std::string& ns, const std::string& script, const Bytes& file,
                              const std::string& name, const std::string& args) {
  const std::string path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const auto sent = NetnsHarness::sh(fmt::format("ip netns exec {} /usr/bin/python3 {}/brisel-core/tests/rpc_dht/{} {} {}", ns,
                                                 ZANTLE_SOURCE_DIR, script, path, args));
  std::remove(path.c_str());
  return sent.second;
}

struct ForgedSends {
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
  std::size_t failed = 0;
};

// Sends every datagram of `file` from namespace `ns` to `to`, port 5150, with the source `as`, port
// 5150, in `sent`; what the forger printed when it did not say what it sent, or empty.
inline std::string send_forged(const std::string& ns, const Bytes& file, const std::string& name, const Address& as,
                               const Address& to, ForgedSends* sent) {
  const std::string out =
      run_forger(ns, "forged_source_udp_peer.py", file, name, fmt::format("{}/5150 {}/5150", as.to_string(), to.to_string()));
  if (std::sscanf(out.c_str(), "sent %zu datagrams %zu bytes, %zu failed", &sent->datagrams, &sent->bytes, &sent->failed) != 3) {
    return "the forger printed: " + out;
  }
  return "";
}

}  // namespace brisel::testing
