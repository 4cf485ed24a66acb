// A receive loop's shared tables under a hostile stream of datagrams: the fragment assembly
// buffer, the per-prefix budgets and the envelope timing table, stepped by one clock. Each input is
// a sequence of records:
//   kind (1), clock step in tenths of a second (1), source (2), length (2, big-endian), payload.
// Kinds (low two bits): 0 a hostile datagram into the assembly buffer, 1 a hostile envelope
// (fresh sender keys, any timestamp) into the timing table and the budgets, 2 an honest step (one
// fragmented message and one envelope of the honest sender), 3 a replay of an honest envelope.
// Hostile sources are 10.0.<source>, the honest sender 192.0.2.1, in a prefix of its own.
//
// Invariants: the honest sender's message always completes; the honest sender, speaking at least
// once per timing window, keeps its record and has every envelope accepted; no replay of an honest
// envelope is ever accepted; the honest prefix never runs out of budget; the tables stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "brisel-core/src/network_manager/address_filter.hpp"
#include "brisel-core/src/network_manager/types/source_budget.hpp"
#include "brisel-core/src/network_manager/types/envelope_info.hpp"
#include "brisel-tools/src/assembly_buffer.hpp"

namespace fuzz_hostile_datagrams {

using namespace brisel;

constexpr TimestampDuration kWindowUs = 10'000'000;
constexpr std::size_t kTableCapacity = 64;
constexpr std::size_t kMaxHonestEnvelopes = 256;  // well under the per-sender log of 1,024

NodeId sender_of(std::uint8_t marker, const std::uint8_t* p, std::size_t n) {
  Bytes key(32, marker);
  for (std::size_t i = 0; i < n && i + 1 < key.size(); ++i) key[i + 1] = p[i];
  return NodeId{CRYPTO_KIND_BRS0, BareNodeId(key)};
}

}  // namespace fuzz_hostile_datagrams

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_hostile_datagrams;
  Timestamp now = 1'800'000'000'000'000;
  AssemblyBuffer buffer([&now] { return now; });
  EnvelopeTimingTable timing(kWindowUs, kWindowUs, kTableCapacity);
  SourceBudget new_senders(kNewSendersBurstPerPrefix, kNewSendersPerPrefixPerS, kSourceBudgetPrefixes);
  SourceBudget failures(kFailedDatagramEnvelopesBurstPerPrefix, kFailedDatagramEnvelopesPerPrefixPerS,
                        kSourceBudgetPrefixes);

  const Address honest_address = Address::ipv4({192, 0, 2, 1});
  const AssemblyBuffer::Endpoint honest_endpoint(boost::asio::ip::address_v4(0xC0000201u), 5150);
  const NodeId honest = sender_of(0xEE, nullptr, 0);
  std::uint16_t honest_sequence = 0;
  std::vector<Timestamp> honest_sent;
  bool honest_known = false;
  Timestamp honest_last = 0;

  std::size_t pos = 0;
  while (pos + 6 <= size) {
    const std::uint8_t kind_byte = data[pos];
    const std::uint8_t kind = kind_byte & 3;
    now += std::uint64_t{data[pos + 1]} * 100'000 + 1;
    const std::uint8_t src_hi = data[pos + 2];
    const std::uint8_t src_lo = data[pos + 3];
    const std::size_t len = std::min<std::size_t>((std::size_t{data[pos + 4]} << 8) | data[pos + 5], size - pos - 6);
    const std::uint8_t* payload = data + pos + 6;
    pos += 6 + len;
    const Address source = Address::ipv4({10, 0, src_hi, src_lo});

    if (kind == 0) {
      const AssemblyBuffer::Endpoint from(boost::asio::ip::address_v4(0x0A000000u | (src_hi << 8) | src_lo),
                                          static_cast<unsigned short>(4000 + (kind_byte >> 2)));
      auto r = buffer.insert_frame(ByteView(payload, len), from);
      if (r.is_value() && r->has_value() && (*r)->size() > kMaxFragmentedMessageLen) __builtin_trap();
    } else if (kind == 1) {
      if (len < 3) continue;
      const NodeId sender = sender_of(0x11, payload + 3, len - 3);
      const std::int16_t shift = static_cast<std::int16_t>((payload[0] << 8) | payload[1]);
      const Timestamp ts = static_cast<Timestamp>(static_cast<std::int64_t>(now) + std::int64_t{shift} * 100'000);
      if (payload[2] & 1) failures.charge(source, now);
      const EnvelopeTimingTable::Admit admit = [&] { return new_senders.try_spend(source, now); };
      (void)timing.check_envelope_timing(sender, now, ts, (payload[2] & 2) == 0, admit);
    } else if (kind == 2) {
      if (honest_sent.size() >= kMaxHonestEnvelopes) continue;
      // One message of two or three fragments, sent whole and in order.
      const std::size_t message_len = kFragmentMaxChunkLen + 1 + (len == 0 ? 0 : payload[0] * 8);
      Bytes message(message_len);
      for (std::size_t i = 0; i < message_len; ++i) message[i] = static_cast<std::uint8_t>(i * 31 + honest_sequence);
      const std::uint16_t sequence = honest_sequence++;
      std::optional<Bytes> completed;
      for (std::size_t offset = 0; offset < message_len; offset += kFragmentMaxChunkLen) {
        const std::size_t chunk = std::min(kFragmentMaxChunkLen, message_len - offset);
        const Bytes frame = build_fragment_frame(ByteView(message.data() + offset, chunk), static_cast<std::uint16_t>(offset),
                                                 static_cast<std::uint16_t>(message_len), sequence);
        auto r = buffer.insert_frame(frame, honest_endpoint);
        if (!r.is_value()) __builtin_trap();
        if (r->has_value()) completed = std::move(**r);
      }
      if (!completed || *completed != message) __builtin_trap();
      // The honest envelope, stamped with our own clock.
      auto accepted = timing.check_envelope_timing(honest, now, now, true, [&] { return new_senders.try_spend(honest_address, now); });
      if (!accepted && honest_known && now - honest_last <= kWindowUs) __builtin_trap();
      if (accepted) {
        honest_known = true;
        honest_last = now;
        honest_sent.push_back(now);
      }
      if (!failures.has_budget(honest_address, now)) __builtin_trap();
    } else {
      if (honest_sent.empty()) continue;
      const std::size_t which = len == 0 ? 0 : payload[0] % honest_sent.size();
      if (timing.check_envelope_timing(honest, now, honest_sent[which])) __builtin_trap();
    }
    if (timing.size() > kTableCapacity) __builtin_trap();
    if (new_senders.size() > kSourceBudgetPrefixes || failures.size() > kSourceBudgetPrefixes) __builtin_trap();
  }
  return 0;
}
