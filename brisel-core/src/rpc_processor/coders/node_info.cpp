#include "brisel-core/src/rpc_processor/coders/node_info.hpp"

#include <algorithm>

namespace brisel {

namespace rs = rpc_schema;

RPCResult<PeerInfoPtr> decode_peer_info(const RPCReadContext& context, rs::PeerInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<PeerInfoPtr> {
    if (!reader.hasNodeInfoMessage()) return Err(RPCError::ignore("missing node_info_message"));
    // Read in place: the check copies the bytes it keeps.
    ByteView message;
    try {
      const auto data = reader.getNodeInfoMessage();
      message = ByteView(data.begin(), data.size());
    } catch (const kj::Exception& e) {
      return Err(RPCError::protocol(fmt::format("can't get node info message: {}", e.getDescription().cStr())));
    }
    if (!reader.hasSignatures()) return Err(RPCError::ignore("missing signatures"));
    auto sigs = reader.getSignatures();
    if (sigs.size() > MAX_CRYPTO_KINDS) return Err(RPCError::ignore("sigs_reader length > MAX_CRYPTO_KINDS"));
    SignatureGroup signatures;
    signatures.items.reserve(sigs.size());
    for (auto s : sigs) {
      auto sig = decode_typed_key<Signature>(s);
      if (!sig) {
        if (sig.error().kind() == RPCError::Kind::Ignore) continue;
        return Err(sig.error());
      }
      typed_key_group_add(signatures, std::move(*sig));
    }
    auto checked = context.peer_info_verifier.verify_shared_peer_info(context.routing_domain, message, signatures);
    if (!checked) return Err(rpc_error_protocol_with_cause("can't create peerinfo from wire", checked.error()));
    if (!*checked) return Err(RPCError::ignore("no valid crypto kinds and routing domains for peer info"));
    return std::move(*checked);
  });
}

RPCResult<void> encode_peer_info(const PeerInfo& peer_info, rs::PeerInfo::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setNodeInfoMessage(as_data(peer_info.node_info_message));
    if (!fits_u32(peer_info.signatures.size())) {
      return Err(RPCError::invalid_format(fmt::format("out of bound error: {}", kNumberTooLarge)));
    }
    auto list = builder.initSignatures(static_cast<unsigned>(peer_info.signatures.size()));
    unsigned i = 0;
    for (const auto& sig : peer_info.signatures) write_typed_key(sig, list[i++]);
    return {};
  });
}

RPCResult<std::vector<Capability>> decode_capability_list(capnp::AnyPointer::Reader pointer) {
  return capnp_guard([&]() -> RPCResult<std::vector<Capability>> {
    auto any = pointer.getAs<capnp::AnyList>();
    if (any.size() > MAX_CAPABILITIES) return Err(RPCError::ignore("cap_reader length > MAX_CAPABILITIES"));
    std::vector<Capability> out;
    if (any.getElementSize() != capnp::ElementSize::FOUR_BYTES) return out;
    out.reserve(any.size());
    for (std::uint32_t code : any.as<capnp::List<std::uint32_t>>()) out.push_back(u32_to_four_cc(code));
    return out;
  });
}

void encode_capability_list(const std::vector<Capability>& capabilities, capnp::List<std::uint32_t>::Builder list) {
  for (unsigned i = 0; i < capabilities.size(); ++i) list.set(i, four_cc_to_u32(capabilities[i]));
}

RPCResult<CryptoInfo> decode_crypto_info(rs::CryptoInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<CryptoInfo> {
    if (capnp::toAny(reader).getDataSection().size() < 4 || reader.getKind() != four_cc_to_u32(CRYPTO_KIND_BRS0)) {
      return Err(RPCError::ignore("unknown crypto kind"));
    }
    Bytes key;
    if (reader.hasPublicKey()) {
      auto bare = reader.getPublicKey();
      if (bare.hasValue()) key = copy_data(bare.getValue());
    }
    return CryptoInfo{CRYPTO_KIND_BRS0, BarePublicKey(std::move(key))};
  });
}

namespace {

// Reads every element; an element whose reader fails with Ignore is left out.
template <class List, class F>
auto read_skipping_ignored(List list, F&& read) -> RPCResult<std::vector<typename decltype(read(list[0]))::value_type>> {
  std::vector<typename decltype(read(list[0]))::value_type> out;
  // Room for the usual few elements at once; a longer list grows as its elements read.
  out.reserve(std::min<std::size_t>(list.size(), 8));
  for (auto element : list) {
    auto r = read(element);
    if (!r) {
      if (r.error().kind() == RPCError::Kind::Ignore) continue;
      return Err(r.error());
    }
    out.push_back(std::move(*r));
  }
  return out;
}

RPCResult<std::vector<DialInfoDetail>> read_dial_info_details(capnp::List<rs::DialInfoDetail>::Reader list) {
  return read_skipping_ignored(list, [](rs::DialInfoDetail::Reader r) { return decode_dial_info_detail(r); });
}

RPCResult<void> write_dial_info_details(const std::vector<DialInfoDetail>& details, std::string_view overflow_text,
                                        auto&& init) {
  // Node-info and signal writers report a list too long to count as Protocol, with the rest of
  // their refusals (the question and answer list writers use Internal); the records are bounded
  // far below 2^32 when made, so none gets here in practice.
  if (!fits_u32(details.size())) return Err(RPCError::protocol_length_overflow(overflow_text));
  auto list = init(static_cast<unsigned>(details.size()));
  for (unsigned i = 0; i < details.size(); ++i) {
    if (auto r = encode_dial_info_detail(details[i], list[i]); !r) return r;
  }
  return {};
}

// The protocol and address type sets and the dial info details that node and relay infos share.
struct Reachability {
  ProtocolTypeSet outbound_protocols;
  AddressTypeSet address_types;
  std::vector<DialInfoDetail> details;
};

template <class Reader>
RPCResult<Reachability> read_reachability(Reader reader) {
  if (!reader.hasOutboundProtocols()) return Err(RPCError::ignore("missing outbound_protocols"));
  Reachability out;
  out.outbound_protocols = decode_protocol_type_set(reader.getOutboundProtocols());
  if (!reader.hasAddressTypes()) return Err(RPCError::ignore("missing address_types"));
  out.address_types = decode_address_type_set(reader.getAddressTypes());
  if (!reader.hasDialInfoDetailList()) return Err(RPCError::ignore("missing dial_info_detail_list"));
  if (reader.getDialInfoDetailList().size() > MAX_DIAL_INFO_DETAILS) {
    return Err(RPCError::ignore("did_reader length > MAX_DIAL_INFO_DETAILS"));
  }
  auto details = read_dial_info_details(reader.getDialInfoDetailList());
  if (!details) return Err(details.error());
  out.details = std::move(*details);
  return out;
}

}  // namespace

RPCResult<NodeInfo> decode_node_info(rs::NodeInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<NodeInfo> {
    const Timestamp timestamp = reader.getTimestamp();

    if (!reader.hasEnvelopeSupport()) return Err(RPCError::ignore("missing envelope_support"));
    auto es = reader.getEnvelopeSupport();
    if (es.size() < 1) return Err(RPCError::ignore("es_reader length < 1"));
    if (es.size() > MAX_ENVELOPE_VERSIONS) return Err(RPCError::ignore("es_reader length > MAX_ENVELOPE_VERSIONS"));
    std::vector<EnvelopeVersion> envelope_support;
    for (std::uint32_t code : es) {
      if (code != four_cc_to_u32(kEnvelopeVersionENV0)) continue;
      if (!envelope_support.empty()) return Err(RPCError::protocol("duplicate envelope versions"));
      envelope_support.push_back(kEnvelopeVersionENV0);
    }

    if (!reader.hasCryptoInfoList()) return Err(RPCError::ignore("missing crypto_info_list"));
    auto cs = reader.getCryptoInfoList();
    if (cs.size() < 1) return Err(RPCError::ignore("cs_reader length < 1"));
    if (cs.size() > MAX_CRYPTO_KINDS) return Err(RPCError::ignore("cs_reader length > MAX_CRYPTO_KINDS"));
    auto crypto_info_list = read_skipping_ignored(cs, [](rs::CryptoInfo::Reader r) { return decode_crypto_info(r); });
    if (!crypto_info_list) return Err(crypto_info_list.error());
    for (std::size_t i = 0; i < crypto_info_list->size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if ((*crypto_info_list)[i].kind == (*crypto_info_list)[j].kind) {
          return Err(RPCError::protocol("duplicate crypto kind"));
        }
      }
    }

    auto capability_slot = pointer_at(capnp::toAny(reader), 2);
    if (!capability_slot || capability_slot->isNull()) return Err(RPCError::ignore("missing capabilities"));
    auto capabilities = decode_capability_list(*capability_slot);
    if (!capabilities) return Err(capabilities.error());

    auto reach = read_reachability(reader);
    if (!reach) return Err(reach.error());

    if (!reader.hasRelayInfoList()) return Err(RPCError::ignore("missing relay_info_list"));
    auto relays =
        read_skipping_ignored(reader.getRelayInfoList(), [](rs::RelayInfo::Reader r) { return decode_relay_info(r); });
    if (!relays) return Err(relays.error());

    return node_info_new(timestamp, std::move(envelope_support), std::move(*crypto_info_list),
                         std::move(*capabilities), reach->outbound_protocols, reach->address_types,
                         std::move(reach->details), std::move(*relays));
  });
}

RPCResult<void> encode_node_info(const NodeInfo& node_info, rs::NodeInfo::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setTimestamp(node_info.timestamp);
    auto es = builder.initEnvelopeSupport(static_cast<unsigned>(node_info.envelope_support.size()));
    for (unsigned i = 0; i < node_info.envelope_support.size(); ++i) {
      es.set(i, four_cc_to_u32(node_info.envelope_support[i]));
    }
    if (!fits_u32(node_info.crypto_info_list.size())) {
      return Err(RPCError::protocol_length_overflow("too many crypto info in node info"));
    }
    auto cs = builder.initCryptoInfoList(static_cast<unsigned>(node_info.crypto_info_list.size()));
    for (unsigned i = 0; i < node_info.crypto_info_list.size(); ++i) {
      const auto& ci = node_info.crypto_info_list[i];
      cs[i].setKind(four_cc_to_u32(ci.kind));
      cs[i].initPublicKey().setValue(as_data(ci.public_key.bytes));
    }
    encode_capability_list(node_info.capabilities,
                           builder.initCapabilities(static_cast<unsigned>(node_info.capabilities.size())));
    encode_protocol_type_set(node_info.outbound_protocols, [&](unsigned n) { return builder.initOutboundProtocols(n); });
    encode_address_type_set(node_info.address_types, [&](unsigned n) { return builder.initAddressTypes(n); });
    if (auto r = write_dial_info_details(node_info.dial_info_detail_list, "too many dial info details in node info",
                                         [&](unsigned n) { return builder.initDialInfoDetailList(n); });
        !r) {
      return r;
    }
    if (!fits_u32(node_info.relay_info_list.size())) {
      return Err(RPCError::protocol_length_overflow("too many relay info in node info"));
    }
    auto relays = builder.initRelayInfoList(static_cast<unsigned>(node_info.relay_info_list.size()));
    for (unsigned i = 0; i < node_info.relay_info_list.size(); ++i) {
      if (auto r = encode_relay_info(node_info.relay_info_list[i], relays[i]); !r) return r;
    }
    return {};
  });
}

RPCResult<RelayKind> decode_relay_kind(std::uint32_t code) {
  if (code == four_cc_to_u32(kRelayKindInbound)) return RelayKind::Inbound;
  if (code == four_cc_to_u32(kRelayKindOutbound)) return RelayKind::Outbound;
  return Err(RPCError::ignore("unsupported relay kind"));
}

std::uint32_t encode_relay_kind(RelayKind kind) {
  return four_cc_to_u32(kind == RelayKind::Outbound ? kRelayKindOutbound : kRelayKindInbound);
}

RPCResult<RelayInfo> decode_relay_info(rs::RelayInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<RelayInfo> {
    const Timestamp timestamp = reader.getTimestamp();
    if (!reader.hasNodeIds()) return Err(RPCError::ignore("missing node_ids"));
    auto ids = read_skipping_ignored(reader.getNodeIds(), [](rs::TypedKey::Reader r) { return decode_typed_key<NodeId>(r); });
    if (!ids) return Err(ids.error());
    NodeIdGroup node_ids;
    for (auto& id : *ids) typed_key_group_add(node_ids, std::move(id));
    if (node_ids.empty()) return Err(RPCError::ignore("no node ids for relay"));
    auto reach = read_reachability(reader);
    if (!reach) return Err(reach.error());
    // The constructor keeps only the classes a relay can be reached by.
    const std::uint32_t code = capnp::toAny(reader).getDataSection().size() >= 12 ? reader.getRelayKind() : 0;
    auto relay_kind = decode_relay_kind(code);
    if (!relay_kind) return Err(std::move(relay_kind.error()));
    return relay_info_new(timestamp, std::move(node_ids), reach->outbound_protocols, reach->address_types,
                          std::move(reach->details), *relay_kind);
  });
}

RPCResult<void> encode_relay_info(const RelayInfo& relay_info, rs::RelayInfo::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    builder.setTimestamp(relay_info.timestamp);
    if (!fits_u32(relay_info.node_ids.size())) {
      return Err(RPCError::protocol_length_overflow("too many node ids in relay info"));
    }
    auto ids = builder.initNodeIds(static_cast<unsigned>(relay_info.node_ids.size()));
    unsigned i = 0;
    for (const auto& id : relay_info.node_ids) write_typed_key(id, ids[i++]);
    encode_protocol_type_set(relay_info.outbound_protocols, [&](unsigned n) { return builder.initOutboundProtocols(n); });
    encode_address_type_set(relay_info.address_types, [&](unsigned n) { return builder.initAddressTypes(n); });
    if (auto r = write_dial_info_details(relay_info.dial_info_detail_list, "too many dial info details in relay info",
                                         [&](unsigned n) { return builder.initDialInfoDetailList(n); });
        !r) {
      return r;
    }
    builder.setRelayKind(encode_relay_kind(relay_info.relay_kind));
    return {};
  });
}

RPCResult<std::vector<PeerInfoPtr>> decode_peer_info_list(const RPCReadContext& context,
                                                          capnp::List<rs::PeerInfo>::Reader list, std::size_t limit,
                                                          std::string_view limit_text) {
  if (list.size() > limit) return Err(RPCError::ignore(std::string(limit_text)));
  return read_skipping_ignored(list, [&](rs::PeerInfo::Reader r) { return decode_peer_info(context, r); });
}

RPCResult<void> encode_peer_info_list(const std::vector<PeerInfoPtr>& peers, capnp::List<rs::PeerInfo>::Builder list) {
  for (unsigned i = 0; i < peers.size(); ++i) {
    if (auto r = encode_peer_info(*peers[i], list[i]); !r) return r;
  }
  return {};
}

}  // namespace brisel
