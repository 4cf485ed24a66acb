#include "brisel-core/testing/fake_routing_domain_controller.hpp"

#include <algorithm>

#include "brisel-core/src/table_store/table_db.hpp"

namespace brisel::testing {
namespace {
Bytes key_of(RoutingDomain d) {
  const std::string k = std::string("fake_") + std::string(routing_domain_name(d)) + "_state";
  return Bytes(k.begin(), k.end());
}
}  // namespace

void FakeRoutingDomainController::note(std::string entry) const {
  std::lock_guard lock(state_->mutex);
  state_->journal.push_back(std::move(entry));
}

boost::asio::awaitable<ComponentResult> FakeRoutingDomainController::start() {
  note("start");
  std::lock_guard lock(state_->mutex);
  co_return state_->startup_result;
}
boost::asio::awaitable<void> FakeRoutingDomainController::stop() {
  note("stop");
  co_return;
}
boost::asio::awaitable<ComponentResult> FakeRoutingDomainController::tick() {
  note("tick");
  std::lock_guard lock(state_->mutex);
  co_return state_->tick_result;
}
boost::asio::awaitable<void> FakeRoutingDomainController::cancel_tasks() {
  note("cancel_tasks");
  co_return;
}
boost::asio::awaitable<APIResult<void>> FakeRoutingDomainController::save_persisted_state(const TableDBTransaction& tx) {
  note("save");
  APIResult<void> result;
  std::string text;
  {
    std::lock_guard lock(state_->mutex);
    result = state_->save_result;
    text = state_->persisted_text;
  }
  if (!result) co_return result;
  co_return co_await tx.store(0, key_of(domain_), Bytes(text.begin(), text.end()));
}
boost::asio::awaitable<APIResult<void>> FakeRoutingDomainController::load_persisted_state(const TableDB& db) {
  note("load");
  APIResult<void> result;
  {
    std::lock_guard lock(state_->mutex);
    result = state_->load_result;
  }
  if (!result) co_return result;
  auto v = co_await db.load(0, key_of(domain_));
  if (!v) co_return Err(v.error());
  std::lock_guard lock(state_->mutex);
  if (*v) state_->loaded_text = std::string((*v)->begin(), (*v)->end());
  co_return APIResult<void>{};
}
PeerInfoPtr FakeRoutingDomainController::get_peer_info() const {
  std::lock_guard lock(state_->mutex);
  return state_->own_peer_info;
}
void FakeRoutingDomainController::reset_cached_peer_info() { note("reset_cached_peer_info"); }
bool FakeRoutingDomainController::publish_peer_info() {
  note("publish_peer_info");
  return false;
}
void FakeRoutingDomainController::unpublish_peer_info() { note("unpublish_peer_info"); }
std::vector<ContactMethod> FakeRoutingDomainController::contact_methods(const ContactMethodRequest& request) const {
  std::function<std::vector<ContactMethod>(const ContactMethodRequest&)> answer;
  {
    std::lock_guard lock(state_->mutex);
    answer = state_->contact_methods;
  }
  return answer ? answer(request) : std::vector<ContactMethod>{};
}
std::unique_ptr<RoutingDomainEditor> FakeRoutingDomainController::edit() {
  // The batch is applied to the shared state as the real domains apply theirs: in order, at once.
  return std::make_unique<RoutingDomainEditor>([state = state_](std::vector<RoutingDomainChange> batch) {
    std::lock_guard lock(state->mutex);
    for (const auto& change : batch) {
      if (const auto* clear = std::get_if<ClearDialInfoDetailsChange>(&change)) {
        std::erase_if(state->dial_info_details, [&](const DialInfoDetail& d) {
          const AddressType at = dial_info_socket_address(d.dial_info).address.type;
          const bool address_match = !clear->address_types || clear->address_types->contains(at);
          const bool protocol_match =
              !clear->protocol_types || clear->protocol_types->contains(dial_info_protocol_type(d.dial_info));
          return address_match && protocol_match;
        });
      } else if (const auto* add = std::get_if<AddDialInfoDetailChange>(&change)) {
        auto& list = state->dial_info_details;
        if (std::find(list.begin(), list.end(), add->detail) == list.end()) {
          list.push_back(add->detail);
          std::sort(list.begin(), list.end(), [](const DialInfoDetail& a, const DialInfoDetail& b) {
            return compare_dial_info_detail(a, b) < 0;
          });
        }
      } else if (const auto* setup = std::get_if<SetupNetworkChange>(&change)) {
        state->network_config = setup->config;
        state->outbound_protocols = setup->config.outbound_protocols;
        state->address_types = setup->config.address_types;
      } else if (const auto* confirmed = std::get_if<SetConfirmedChange>(&change)) {
        state->confirmed = confirmed->confirmed;
      } else if (const auto* interfaces = std::get_if<SetInterfaceAddressesChange>(&change)) {
        state->interface_addresses = interfaces->interface_addresses;
      }
      state->committed.push_back(change);
    }
    ++state->commits;
    state->journal.push_back("commit");
  });
}
bool FakeRoutingDomainController::dial_info_confirmed() const {
  std::lock_guard lock(state_->mutex);
  return state_->confirmed;
}
std::vector<NodeRef> FakeRoutingDomainController::relay_node_refs() const {
  std::lock_guard lock(state_->mutex);
  return state_->relays;
}
ProtocolTypeSet FakeRoutingDomainController::outbound_protocols() const {
  std::lock_guard lock(state_->mutex);
  return state_->outbound_protocols;
}
AddressTypeSet FakeRoutingDomainController::address_types() const {
  std::lock_guard lock(state_->mutex);
  return state_->address_types;
}
RoutingDomainSet FakeRoutingDomainController::compatible_routing_domains() const {
  std::lock_guard lock(state_->mutex);
  return state_->compatible;
}
bool FakeRoutingDomainController::can_contain_address(const Address& address) const {
  std::function<bool(const Address&)> contains;
  {
    std::lock_guard lock(state_->mutex);
    contains = state_->contains;
  }
  return contains(address);
}
bool FakeRoutingDomainController::dial_info_detail_is_valid(const DialInfoDetail& detail) const {
  std::function<bool(const DialInfoDetail&)> valid;
  {
    std::lock_guard lock(state_->mutex);
    valid = state_->dial_info_valid;
  }
  if (valid) return valid(detail);
  const auto& sa = dial_info_socket_address(detail.dial_info);
  return can_contain_address(sa.address) && sa.port != 0;
}
std::vector<DialInfoDetail> FakeRoutingDomainController::own_dial_info_details() const {
  std::lock_guard lock(state_->mutex);
  // A published peer info names the domain's dial info; before one, what editors committed.
  return state_->own_peer_info ? state_->own_peer_info->node_info.dial_info_detail_list : state_->dial_info_details;
}
void FakeRoutingDomainController::set_entry_summary(EntrySummary summary) {
  std::lock_guard lock(state_->mutex);
  state_->entry_summary = std::move(summary);
}
void FakeRoutingDomainController::reset_low_water_mark() {
  note("reset_low_water_mark");
  std::lock_guard lock(state_->mutex);
  state_->low_water_mark_reset = true;
}
void FakeRoutingDomainController::update_low_water_mark(const LowWaterMark& offer) {
  std::lock_guard lock(state_->mutex);
  // The merge rule is the routing domain's; the fake keeps the last offer.
  state_->low_water_mark = offer;
  state_->low_water_mark_reset = false;
}
DomainReadiness FakeRoutingDomainController::domain_state_summary() const {
  std::lock_guard lock(state_->mutex);
  DomainReadiness r;
  r.entry_summary = std::make_shared<EntrySummary>(state_->entry_summary);
  r.low_water_mark = std::make_shared<LowWaterMark>(state_->low_water_mark);
  r.inbound_ready = state_->inbound_ready;
  r.outbound_ready = state_->outbound_ready;
  return r;
}

FakeDomains::FakeDomains() {
  // PublicInternet can share a flow with both domains, LocalNetwork with itself only.
  public_internet->compatible = RoutingDomainSet::all();
  local_network->compatible.insert(RoutingDomain::LocalNetwork);
}

RoutingDomainControllerFactory FakeDomains::factory() const {
  auto li = local_network;
  auto pi = public_internet;
  return [li, pi](const BriselComponentRegistry&, RoutingDomain d) -> RoutingDomainControllerPtr {
    return std::make_shared<FakeRoutingDomainController>(d, d == RoutingDomain::PublicInternet ? pi : li);
  };
}

}  // namespace brisel::testing
