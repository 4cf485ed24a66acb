/*
 * Sends one boot request to a server and turns its single reply into peer infos. The v1 flag of
 * the hooks picks the request bytes and the reply format: a version 0 reply is read straight into
 * peers, while a version 1 reply has its records processed first and then matched with the peers
 * sent beside them. The network exchange, the record processing and the matching come in as hooks,
 * so no state is kept between calls.
 */
#include "brisel-core/src/network_manager/bootstrap/direct_bootstrap.hpp"

#include <fmt/format.h>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/utf8.hpp"

namespace brisel {

namespace {

// Log text for an exchange that brought no reply. The accessor depends on the kind: text() for
// ServiceUnavailable and InvalidMessage, io_error() for NoConnection and AlreadyExists.
std::string direct_bootstrap_outcome(const NetworkResult<Bytes>& r, std::string_view step) {
  std::string what;
  switch (r.kind()) {
    case NetworkResultKind::Timeout:
      what = "Timeout";
      break;
    case NetworkResultKind::ServiceUnavailable:
      what = fmt::format("ServiceUnavailable({})", r.text());
      break;
    case NetworkResultKind::NoConnection:
      what = fmt::format("No connection({})", r.io_error()->to_string());
      break;
    case NetworkResultKind::AlreadyExists:
      what = fmt::format("Already exists({})", r.io_error()->to_string());
      break;
    case NetworkResultKind::InvalidMessage:
      what = fmt::format("Invalid message({})", r.text());
      break;
    case NetworkResultKind::Value:
      what = "Value";
      break;
  }
  return fmt::format("{} at {} in {}", what, "network_manager/bootstrap/direct_bootstrap.cpp", step);
}

}  // namespace

// The records drive the result, so a reply peer that matches no record is dropped. The output
// keeps the record order and can be shorter than the record list.
std::vector<PeerInfoPtr> boot_v1_records_to_peer_infos(
    std::vector<BootstrapRecord> records, const std::vector<PeerInfoPtr>& peers,
    const std::function<bool(const PublicKeyGroup&)>& matches_own_public_key,
    const std::function<PeerInfoPtr(const BootstrapRecord&)>& build) {
  std::vector<PeerInfoPtr> out;
  for (const auto& record : records) {
    if (matches_own_public_key(record.public_keys)) {
      BRISEL_DEBUG("net", "Ignoring own node in bootstrap list");
      continue;
    }
    PeerInfoPtr found;
    for (const auto& peer : peers) {
      if (!peer) continue;
      for (const auto& id : peer->node_ids.items) {
        // The bytes of a node id are relabelled as a public key so they can be compared with the
        // record's keys. This relies on a BRS0 node id having the same bytes as its public key,
        // and the kind test keeps other kinds from matching.
        const PublicKey as_key{CRYPTO_KIND_BRS0, BarePublicKey(id.value.bytes)};
        if (id.kind == CRYPTO_KIND_BRS0 &&
            std::find(record.public_keys.items.begin(), record.public_keys.items.end(), as_key) !=
                record.public_keys.items.end()) {
          found = peer;
          break;
        }
      }
      // The break above leaves only the loop over ids; this one ends the search, so a later peer
      // cannot replace the first match.
      if (found) break;
    }
    if (!found) found = build(record);
    if (found) out.push_back(std::move(found));
  }
  return out;
}

// Both parameters are taken by value, so they live in the coroutine frame across each suspension.
// The process_records and records_to_peers hooks are called only when v1 is set.
boost::asio::awaitable<Result<std::vector<PeerInfoPtr>, std::string>> direct_bootstrap(DialInfo dial_info,
                                                                                       DirectBootstrapHooks hooks) {
  const std::string_view step = hooks.v1 ? "direct_bootstrap_v1" : "direct_bootstrap_v0";
  Bytes request = hooks.v1 ? Bytes{'B', '0', '1', 'T'} : Bytes{'B', 'O', 'O', 'T'};
  // Over UDP the four request bytes are followed by 16380 zeros. The padding comes before the log
  // suffix is built, so data.len shows the length really sent.
  if (dial_info_protocol_type(dial_info) == ProtocolType::UDP) request.resize(kBootUdpRequestLen, 0);
  const std::string suffix = fmt::format(": dial_info={}, data.len={}", dial_info_to_string(dial_info), request.size());
  // Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  auto exchange = hooks.send_recv(dial_info, request, hooks.timeout_ms);
  auto sent = co_await std::move(exchange);
  // Failure has two layers: an error from the exchange itself is returned as an error, while a
  // network outcome without a value is logged and gives an empty list.
  if (!sent) co_return Err(fmt::format("{}: {}", step, sent.error().message));
  if (!sent->is_value()) {
    BRISEL_DEBUG("net", "{}{}", direct_bootstrap_outcome(*sent, step), suffix);
    co_return std::vector<PeerInfoPtr>{};
  }
  const Bytes& reply = **sent;
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), reply.size());
  // Checked before either format is parsed and before the version 1 text is logged.
  if (!is_valid_utf8(text)) {
    co_return Err(std::string(hooks.v1 ? "bad utf8 in bootstrap v1 records" : "bad utf8 in boot peerinfo"));
  }
  if (!hooks.v1) {
    auto peers = read_boot_v0_reply(text);
    if (!peers) {
      BRISEL_ERROR(kDirectBootstrapTarget, "{}", peers.error().to_string());
      co_return Err(fmt::format("failed to deserialize peerinfo: {}", peers.error().to_string()));
    }
    co_return std::move(*peers);
  }
  BRISEL_DEBUG("net", "Direct bootstrap v1 response: {}", text);
  auto response = read_boot_v1_reply(text);
  if (!response) {
    BRISEL_ERROR(kDirectBootstrapTarget, "{}", response.error().to_string());
    co_return Err(fmt::format("failed to deserialize bootstrap v1 response: {}", response.error().to_string()));
  }
  // Only the records are moved out; the peers in the response are still needed for the matching at
  // the end.
  auto processing = hooks.process_records(std::move(response->records));
  auto records = co_await std::move(processing);
  if (!records) {
    BRISEL_DEBUG("net", "Direct bootstrap v1 parsing failure: {}", records.error());
    co_return Err(records.error());
  }
  std::string pretty;
  for (const auto& r : *records) pretty += r.debug_string() + "\n";
  BRISEL_DEBUG("net", "Direct bootstrap v1 resolution: [\n{}]", pretty);
  co_return hooks.records_to_peers(std::move(*records), response->peers);
}

}  // namespace brisel
