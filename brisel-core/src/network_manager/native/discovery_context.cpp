#include "brisel-core/src/network_manager/native/discovery_context.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "brisel-core/src/network_manager/async_queue.hpp"
#include "brisel-core/src/routing_table/types/address_rules.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/log_unwrap.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"

namespace brisel {

namespace asio = boost::asio;

namespace {

// Operations driven side by side inside one run, each handing back one output as it ends; what
// still runs when the run ends is dropped (its pending question cancelled).
template <class T>
class DiscoveryOpSet {
 public:
  explicit DiscoveryOpSet(const Executor& executor) : group_(executor) {}
  ~DiscoveryOpSet() { queue_->close(); }

  void spawn(asio::awaitable<T> op) {
    ++outstanding_;
    group_.spawn(run_one(std::move(op), queue_));
  }
  bool empty() const { return outstanding_ == 0; }
  std::size_t size() const { return outstanding_; }
  // The next output; nothing when the token fired first (the set is not empty).
  asio::awaitable<std::optional<std::optional<T>>> next(const StopToken& token) {
    auto got = co_await timeout_at_stop_token(token, queue_->pop());
    if (!got || !*got) co_return std::nullopt;
    --outstanding_;
    co_return std::optional<std::optional<T>>(std::move(**got));
  }
  asio::awaitable<void> drop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    group_.cancel_all();
    co_await group_.finish_all();
  }

 private:
  // Every operation hands back exactly one entry (none when it failed), so the count stays true.
  static asio::awaitable<void> run_one(asio::awaitable<T> op, std::shared_ptr<AsyncQueue<std::optional<T>>> queue) {
    std::optional<T> out;
    bool cancelled = false;
    try {
      out.emplace(co_await std::move(op));
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (!cancelled) queue->push(std::move(out));
  }

  std::shared_ptr<AsyncQueue<std::optional<T>>> queue_ = std::make_shared<AsyncQueue<std::optional<T>>>();
  detail::TaskGroup group_;
  std::size_t outstanding_ = 0;
};

bool discovery_cgnat_address(const Address& a) {
  if (a.type != AddressType::IPV4) return false;
  const auto o = a.v4();
  return (o[0] == 100 && o[1] >= 64 && o[1] <= 127) || (o[0] == 192 && o[1] == 0 && o[2] == 0);
}

AddressTypeSet discovery_type_set(AddressType t) {
  AddressTypeSet s;
  s.insert(t);
  return s;
}

DialInfo discovery_with_port(const DialInfo& d, std::uint16_t port, const std::string& ws_path) {
  SocketAddress s = dial_info_socket_address(d);
  s.port = port;
  return make_discovery_dial_info(s, dial_info_protocol_type(d), ws_path);
}

}  // namespace

std::string discovery_config_text(const DiscoveryContextConfig& config) {
  return fmt::format("{}:{}", protocol_type_name(config.protocol_type), address_type_name(config.address_type));
}

DialInfo make_discovery_dial_info(const SocketAddress& address, ProtocolType protocol, const std::string& ws_path) {
  const SocketAddress s = socket_address_to_canonical(address);
  switch (protocol) {
    case ProtocolType::UDP:
      return DialInfoUDP{s};
    case ProtocolType::TCP:
      return DialInfoTCP{s};
    case ProtocolType::WS:
      break;
  }
  auto ws = try_ws(s, fmt::format("ws://{}/{}", socket_address_to_string(s), ws_path));
  return unwrap_or_log(std::move(ws));
}

bool has_better_possibility(const DiscoveryPossibilities& counts, DialInfoClass class_) {
  const auto pending = [&](DialInfoClass c) -> std::uint64_t {
    auto it = counts.find(c);
    return it == counts.end() ? 0 : it->second;
  };
  if (class_ == DialInfoClass::Mapped || counts.empty()) return false;
  if (pending(DialInfoClass::Mapped) != 0) return true;
  if (class_ == DialInfoClass::Direct || class_ == DialInfoClass::Blocked) return false;
  if (pending(DialInfoClass::Direct) + pending(DialInfoClass::Blocked) != 0) return true;
  if (class_ == DialInfoClass::FullConeNAT) return false;
  return pending(DialInfoClass::FullConeNAT) != 0;
}

// A started check: its possibilities and the operation that decides it.
struct DiscoveryContext::Check {
  std::vector<DialInfoClass> possibilities;
  asio::awaitable<std::optional<DetectionResult>> op;
};

DiscoveryContext::DiscoveryContext(DiscoveryContextParams params) : params_(std::move(params)) {
  auto& a = params_.intf_addrs;
  std::sort(a.begin(), a.end(), [](const Address& x, const Address& y) { return compare_address(x, y) < 0; });
  a.erase(std::unique(a.begin(), a.end()), a.end());
}

std::vector<ExternalInfo> DiscoveryContext::external_info() const {
  std::lock_guard lock(mutex_);
  return external_info_;
}

bool DiscoveryContext::equals_mapped(const DialInfo& d) const {
  std::lock_guard lock(mutex_);
  return mapped_dial_info_ && *mapped_dial_info_ == d;
}

asio::awaitable<std::optional<SocketAddress>> DiscoveryContext::request_public_address(const DiscoveryPeer& peer) {
  auto outcome = co_await params_.network->request_status(peer, params_.config.protocol_type, params_.config.address_type);
  if (const auto* e = std::get_if<DiscoveryStatusRPCError>(&outcome)) {
    BRISEL_ERROR("net", "failed to get status answer from {}: {}", peer.name, e->error);
    co_return std::nullopt;
  }
  if (const auto* n = std::get_if<DiscoveryStatusNoValue>(&outcome)) {
    BRISEL_DEBUG("network_result", "request_public_address {}: {}", peer.name, n->outcome);
    co_return std::nullopt;
  }
  const auto& answer = std::get<DiscoveryStatusAnswer>(outcome);
  BRISEL_DEBUG("network_result", "request_public_address {}: Value({})", peer.name, answer.printable);
  co_return answer.sender_address;
}

asio::awaitable<bool> DiscoveryContext::discover_external_addresses() {
  const auto& cfg = params_.config;
  const std::vector<DiscoveryPeer> peers =
      params_.network->find_survey_peers(cfg.protocol_type, cfg.address_type, kDiscoveryMaxPeers);
  if (peers.empty()) {
    BRISEL_DEBUG("net", "no external address detection peers of type {}", discovery_config_text(cfg));
    co_return false;
  }
  auto self = shared_from_this();
  DiscoveryOpSet<std::optional<ExternalInfo>> questions(co_await asio::this_coro::executor);
  std::vector<ExternalInfo> answers;
  bool stopped = false;
  // Handles one finished question; true once enough answers are in.
  // (set output: stopped / the question failed outright / no address / an answer)
  const auto take = [&](std::optional<std::optional<std::optional<ExternalInfo>>> finished) {
    if (finished && *finished && **finished) answers.push_back(std::move(***finished));
    return answers.size() >= kDiscoveryAnswersWanted;
  };
  bool enough = false;
  for (std::size_t i = 0; i < peers.size() && !enough && !stopped; ++i) {
    DiscoveryPeer peer = peers[i];
    questions.spawn([](std::shared_ptr<DiscoveryContext> ctx, DiscoveryPeer p) -> asio::awaitable<std::optional<ExternalInfo>> {
      auto address = co_await ctx->request_public_address(p);
      if (!address) co_return std::nullopt;
      DialInfo d = make_discovery_dial_info(*address, ctx->params_.config.protocol_type, ctx->params_.ws_path);
      co_return ExternalInfo{std::move(d), std::move(p), socket_address_to_canonical(*address)};
    }(self, std::move(peer)));
    if (questions.size() >= kDiscoveryMaxInFlight) {
      auto finished = co_await questions.next(params_.stop_token);
      if (!finished) {
        stopped = true;
        break;
      }
      enough = take(std::move(finished));
    }
  }
  while (!enough && !stopped && !questions.empty()) {
    auto finished = co_await questions.next(params_.stop_token);
    if (!finished) {
      stopped = true;
      break;
    }
    enough = take(std::move(finished));
  }
  co_await questions.drop();
  if (stopped) co_return false;
  if (answers.size() < kDiscoveryAnswersWanted) {
    BRISEL_DEBUG("net", "not enough peers ({}<{}) responded with an external address for type {}", answers.size(),
                 kDiscoveryAnswersWanted, discovery_config_text(cfg));
    co_return false;
  }
  std::stable_sort(answers.begin(), answers.end(), [port = cfg.port](const ExternalInfo& a, const ExternalInfo& b) {
    return order_socket_addresses_preferring_port(a.address, b.address, port);
  });
  std::string lines;
  for (const auto& a : answers) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("    {} <- {}", socket_address_to_string(a.address), a.node.name);
  }
  {
    std::lock_guard lock(mutex_);
    external_info_ = std::move(answers);
  }
  BRISEL_DEBUG("net", "External Addresses ({}):\n{}", discovery_config_text(cfg), lines);
  co_return true;
}

asio::awaitable<bool> DiscoveryContext::validate(const DiscoveryPeer& peer, const DialInfo& dial_info, bool redirect) {
  auto r = co_await params_.network->validate_dial_info(peer, dial_info, redirect);
  if (!r) {
    BRISEL_TRACE("net", "failed to send validate_dial_info to {}: {}", peer.name, r.error());
    co_return false;
  }
  co_return *r;
}

std::vector<DiscoveryContext::Check> DiscoveryContext::mapped_checks() {
  std::vector<ExternalInfo> infos;
  std::optional<DialInfo> mapped;
  {
    std::lock_guard lock(mutex_);
    infos = external_info_;
    mapped = mapped_dial_info_;
  }
  std::vector<Check> out;
  if (!mapped) return out;
  auto self = shared_from_this();
  for (const auto& info : infos) {
    out.push_back(Check{{DialInfoClass::Mapped},
                        [](std::shared_ptr<DiscoveryContext> ctx, DiscoveryPeer peer, DialInfo d,
                           AddressType seen) -> asio::awaitable<std::optional<DetectionResult>> {
                          BRISEL_DEBUG("net", "validating mapped dial info {} on node {}", dial_info_to_string(d), peer.name);
                          if (co_await ctx->validate(peer, d, true)) {
                            BRISEL_DEBUG("net", "successfully validated mapped dial info {} on node {}",
                                         dial_info_to_string(d), peer.name);
                            co_return DetectionResult{DetectedDialInfo{DialInfoDetail{DialInfoClass::Mapped, d}},
                                                      ctx->params_.config, discovery_type_set(seen)};
                          }
                          BRISEL_DEBUG("net", "failed to validate mapped dial info {} on node {}", dial_info_to_string(d),
                                       peer.name);
                          co_return std::nullopt;
                        }(self, info.node, *mapped, info.address.address.type)});
  }
  return out;
}

std::vector<DiscoveryContext::Check> DiscoveryContext::direct_checks() {
  const std::vector<ExternalInfo> infos = external_info();
  std::vector<Check> out;
  auto self = shared_from_this();
  for (const auto& info : infos) {
    if (equals_mapped(info.dial_info)) continue;
    out.push_back(Check{{DialInfoClass::Direct, DialInfoClass::Blocked},
                        [](std::shared_ptr<DiscoveryContext> ctx, DiscoveryPeer peer, DialInfo d,
                           AddressType seen) -> asio::awaitable<std::optional<DetectionResult>> {
                          const bool ok = co_await ctx->validate(peer, d, true);
                          co_return DetectionResult{
                              DetectedDialInfo{DialInfoDetail{ok ? DialInfoClass::Direct : DialInfoClass::Blocked, d}},
                              ctx->params_.config, discovery_type_set(seen)};
                        }(self, info.node, info.dial_info, info.address.address.type)});
  }
  return out;
}

std::vector<DiscoveryContext::Check> DiscoveryContext::nat_checks() {
  const std::vector<ExternalInfo> infos = external_info();
  const auto& cfg = params_.config;
  std::vector<Check> out;
  AddressTypeSet all_seen;
  for (const auto& info : infos) all_seen.insert(info.address.address.type);
  const auto symmetric = [&](std::string why) {
    return Check{{},
                 [](DiscoveryContextConfig config, AddressTypeSet seen,
                    std::string message) -> asio::awaitable<std::optional<DetectionResult>> {
                   if (!message.empty()) BRISEL_DEBUG("net", "{}", message);
                   co_return DetectionResult{DetectedDialInfo{}, config, seen};
                 }(cfg, all_seen, std::move(why))};
  };
  // A carrier-grade NAT or DS-Lite address on this host: the public side cannot be told apart.
  if (cfg.address_type == AddressType::IPV4) {
    for (const Address& a : params_.intf_addrs) {
      if (a.type == AddressType::IPV4 && discovery_cgnat_address(a)) {
        out.push_back(symmetric(fmt::format(
            "Local interface address indicates carrier-grade NAT or DS-Lite; classifying as SymmetricNAT for {}",
            discovery_config_text(cfg))));
        return out;
      }
    }
  }
  // Agreement: one address seen by all, and one socket address seen at least twice.
  std::vector<std::pair<SocketAddress, std::size_t>> by_socket;
  std::vector<Address> ips;
  std::optional<std::size_t> local_port_match;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    const SocketAddress& s = infos[i].address;
    auto it = std::find_if(by_socket.begin(), by_socket.end(), [&](const auto& e) { return e.first == s; });
    if (it == by_socket.end()) {
      by_socket.emplace_back(s, 1);
    } else {
      ++it->second;
    }
    if (std::find(ips.begin(), ips.end(), s.address) == ips.end()) ips.push_back(s.address);
    if (!local_port_match && s.port == cfg.port) local_port_match = i;
  }
  std::optional<SocketAddress> best;
  std::size_t best_count = 0;
  for (const auto& [s, n] : by_socket) {
    if (n > best_count) {
      best = s;
      best_count = n;
    }
  }
  if (!best || best_count < 2 || ips.size() != 1) {
    out.push_back(symmetric({}));
    return out;
  }
  std::size_t best_match = 0;
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (infos[i].address == *best) {
      best_match = i;
      break;
    }
  }
  auto self = shared_from_this();
  if (!local_port_match) {
    const ExternalInfo& m = infos[best_match];
    DialInfo forwarded = discovery_with_port(m.dial_info, cfg.port, params_.ws_path);
    if (!equals_mapped(forwarded)) {
      out.push_back(Check{{DialInfoClass::Direct},
                          [](std::shared_ptr<DiscoveryContext> ctx, DiscoveryPeer peer, DialInfo d,
                             AddressType seen) -> asio::awaitable<std::optional<DetectionResult>> {
                            if (!co_await ctx->validate(peer, d, true)) co_return std::nullopt;
                            co_return DetectionResult{DetectedDialInfo{DialInfoDetail{DialInfoClass::Direct, d}},
                                                      ctx->params_.config, discovery_type_set(seen)};
                          }(self, m.node, std::move(forwarded), m.address.address.type)});
    }
  }
  const ExternalInfo& first = infos.front();
  if (equals_mapped(first.dial_info)) return out;
  const std::uint32_t attempts = 1 + params_.restricted_nat_retries;
  out.push_back(Check{{DialInfoClass::FullConeNAT},
                      [](std::shared_ptr<DiscoveryContext> ctx, DiscoveryPeer peer, DialInfo d, AddressType seen,
                         std::uint32_t tries) -> asio::awaitable<std::optional<DetectionResult>> {
                        for (std::uint32_t i = 0; i < tries; ++i) {
                          if (co_await ctx->validate(peer, d, true)) {
                            co_return DetectionResult{DetectedDialInfo{DialInfoDetail{DialInfoClass::FullConeNAT, d}},
                                                      ctx->params_.config, discovery_type_set(seen)};
                          }
                        }
                        co_return std::nullopt;
                      }(self, first.node, first.dial_info, first.address.address.type, attempts)});
  if (infos.size() < 2) unwrap_or_log(std::optional<ExternalInfo>{});
  out.push_back(Check{{DialInfoClass::AddressRestrictedNAT, DialInfoClass::PortRestrictedNAT},
                      [](std::shared_ptr<DiscoveryContext> ctx, DiscoveryPeer peer, DialInfo d, AddressType seen,
                         std::uint32_t tries) -> asio::awaitable<std::optional<DetectionResult>> {
                        bool ok = false;
                        for (std::uint32_t i = 0; i < tries && !ok; ++i) ok = co_await ctx->validate(peer, d, false);
                        co_return DetectionResult{
                            DetectedDialInfo{DialInfoDetail{
                                ok ? DialInfoClass::AddressRestrictedNAT : DialInfoClass::PortRestrictedNAT, d}},
                            ctx->params_.config, discovery_type_set(seen)};
                      }(self, infos[1].node, first.dial_info, first.address.address.type, attempts)});
  return out;
}

asio::awaitable<std::optional<DetectionResult>> DiscoveryContext::discover() {
  if (!co_await discover_external_addresses()) co_return std::nullopt;
  const auto& cfg = params_.config;

  struct Ended {
    std::vector<DialInfoClass> possibilities;
    std::optional<DetectionResult> result;
  };
  DiscoveryOpSet<Ended> checks(co_await asio::this_coro::executor);
  DiscoveryPossibilities counts;
  const auto start = [&](std::vector<Check> started) {
    for (auto& c : started) {
      for (DialInfoClass k : c.possibilities) ++counts[k];
      checks.spawn([](std::vector<DialInfoClass> p, asio::awaitable<std::optional<DetectionResult>> op)
                       -> asio::awaitable<Ended> {
        // Awaited before the aggregate is built: g++ 12 mishandles a suspension inside a braced
        // initializer.
        std::optional<DetectionResult> r = co_await std::move(op);
        co_return Ended{std::move(p), std::move(r)};
      }(
                           std::move(c.possibilities), std::move(c.op)));
    }
  };

  if (const auto& igd = params_.igd_manager) {
    const LowLevelProtocolType low = cfg.protocol_type == ProtocolType::UDP ? LowLevelProtocolType::UDP : LowLevelProtocolType::TCP;
    if (auto external = co_await igd->map_port(low, cfg.address_type, cfg.port)) {
      DialInfo mapped = make_discovery_dial_info(*external, cfg.protocol_type, params_.ws_path);
      {
        std::lock_guard lock(mutex_);
        mapped_dial_info_ = std::move(mapped);
      }
      start(mapped_checks());
    }
  }
  bool direct = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& info : external_info_) {
      if (std::find(params_.intf_addrs.begin(), params_.intf_addrs.end(), info.address.address) != params_.intf_addrs.end()) {
        direct = true;
      }
    }
  }
  start(direct ? direct_checks() : nat_checks());

  std::optional<DetectionResult> kept;
  bool stopped = false;
  while (!checks.empty()) {
    auto ended = co_await checks.next(params_.stop_token);
    if (!ended) {
      stopped = true;
      break;
    }
    if (!*ended) continue;  // a check that failed outright frees nothing it can still give
    Ended& e = **ended;
    for (DialInfoClass k : e.possibilities) {
      if (auto it = counts.find(k); it != counts.end() && it->second > 0) --it->second;
    }
    if (e.result) {
      DetectionResult& r = *e.result;
      if (!kept || kept->ddi.symmetric_nat()) {
        const AddressTypeSet seen = kept ? kept->external_address_types : AddressTypeSet{};
        kept = std::move(r);
        for (AddressType t : {AddressType::IPV6, AddressType::IPV4}) {
          if (seen.contains(t)) kept->external_address_types.insert(t);
        }
      } else {
        if (!r.ddi.symmetric_nat() && static_cast<int>(r.ddi.detected->class_) < static_cast<int>(kept->ddi.detected->class_)) {
          kept->ddi.detected->class_ = r.ddi.detected->class_;
        }
        for (AddressType t : {AddressType::IPV6, AddressType::IPV4}) {
          if (r.external_address_types.contains(t)) kept->external_address_types.insert(t);
        }
      }
    }
    if (!kept || kept->ddi.symmetric_nat()) continue;
    if (has_better_possibility(counts, kept->ddi.detected->class_)) continue;
    break;
  }
  co_await checks.drop();
  if (stopped) co_return std::nullopt;
  co_return kept;
}

}  // namespace brisel
