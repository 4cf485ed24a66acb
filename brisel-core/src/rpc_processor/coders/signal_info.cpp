#include "brisel-core/src/rpc_processor/coders/signal_info.hpp"

#include <algorithm>

namespace brisel {

namespace rs = rpc_schema;

namespace {

bool same_peer(const PeerInfoPtr& a, const PeerInfoPtr& b) { return a == b || (a && b && *a == *b); }

RPCResult<void> check_receipt(const Bytes& receipt, std::string_view variant) {
  if (receipt.size() < RCP0_MIN_RECEIPT_SIZE) {
    return Err(RPCError::protocol(fmt::format("SignalInfo {} receipt too short", variant)));
  }
  if (receipt.size() > RCP0_MAX_RECEIPT_SIZE) {
    return Err(RPCError::protocol(fmt::format("SignalInfo {} receipt too long", variant)));
  }
  return {};
}

}  // namespace

bool operator==(const SignalInfo& a, const SignalInfo& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const auto* ha = std::get_if<SignalInfoHolePunch>(&a.value)) {
    const auto& hb = std::get<SignalInfoHolePunch>(b.value);
    return ha->receipt == hb.receipt && same_peer(ha->peer_info, hb.peer_info) && ha->opt_dial_info == hb.opt_dial_info;
  }
  const auto& ra = std::get<SignalInfoReverseConnect>(a.value);
  const auto& rb = std::get<SignalInfoReverseConnect>(b.value);
  return ra.receipt == rb.receipt && same_peer(ra.peer_info, rb.peer_info);
}

RPCResult<void> SignalInfo::validate() const {
  if (const auto* rc = std::get_if<SignalInfoReverseConnect>(&value)) return check_receipt(rc->receipt, "ReverseConnect");
  const auto& hp = std::get<SignalInfoHolePunch>(value);
  if (auto r = check_receipt(hp.receipt, "HolePunch"); !r) return r;
  if (hp.opt_dial_info) {
    const auto& listed = hp.peer_info->node_info.dial_info_detail_list;
    if (std::none_of(listed.begin(), listed.end(),
                     [&](const DialInfoDetail& d) { return d.dial_info == *hp.opt_dial_info; })) {
      return Err(RPCError::protocol("Dial info not found in peer info"));
    }
  }
  return {};
}

RPCResult<SignalInfo> decode_signal_info(const RPCReadContext& context, rs::SignalInfo::Reader reader) {
  return capnp_guard([&]() -> RPCResult<SignalInfo> {
    const auto which = static_cast<unsigned>(reader.which());
    if (which > 1) return Err(RPCError::ignore("not in schema"));
    // Both bodies keep the receipt at pointer 0 and the peer info at pointer 1. A union without
    // its pointer (a short pointer section, or a null one) has no body.
    auto slot = pointer_at(capnp::toAny(reader), 0);
    if (!slot || slot->isNull()) return Err(RPCError::ignore("missing receipt"));
    auto body = slot->getAs<rs::SignalInfoHolePunch>();
    if (!body.hasReceipt()) return Err(RPCError::ignore("missing receipt"));
    auto receipt = copy_data(body.getReceipt());
    if (!body.hasPeerInfo()) return Err(RPCError::ignore("missing peer_info"));
    auto peer = decode_peer_info(context, body.getPeerInfo());
    if (!peer) return Err(peer.error());
    if (which == 1) return SignalInfo{SignalInfoReverseConnect{std::move(receipt), std::move(*peer)}};
    std::optional<DialInfo> dial_info;
    if (body.hasDialInfo()) {
      auto d = decode_dial_info(body.getDialInfo());
      if (!d) return Err(d.error());
      dial_info = std::move(*d);
    }
    return SignalInfo{SignalInfoHolePunch{std::move(receipt), std::move(*peer), std::move(dial_info)}};
  });
}

namespace {

template <class Body>
RPCResult<void> write_common(const Bytes& receipt, const PeerInfoPtr& peer, Body body) {
  // Protocol, as the node-info writers report their overflows (comment in node_info.cpp).
  if (!fits_u32(receipt.size())) {
    return Err(RPCError::protocol_length_overflow("invalid receipt length in encode_signal_info"));
  }
  body.setReceipt(as_data(receipt));
  if (!peer) return Err(RPCError::internal("signal without peer info"));
  return encode_peer_info(*peer, body.initPeerInfo());
}

}  // namespace

RPCResult<void> encode_signal_info(const SignalInfo& signal_info, rs::SignalInfo::Builder builder) {
  return capnp_guard([&]() -> RPCResult<void> {
    if (const auto* rc = std::get_if<SignalInfoReverseConnect>(&signal_info.value)) {
      return write_common(rc->receipt, rc->peer_info, builder.initReverseConnect());
    }
    const auto& hp = std::get<SignalInfoHolePunch>(signal_info.value);
    auto body = builder.initHolePunch();
    if (auto r = write_common(hp.receipt, hp.peer_info, body); !r) return r;
    if (hp.opt_dial_info) return encode_dial_info(*hp.opt_dial_info, body.initDialInfo());
    return {};
  });
}

}  // namespace brisel
