#include "ui/controller/delivery_timers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "brisel-tools/src/log.hpp"
#include "src/address_book/contacts.hpp"
#include "src/address_book/safety_number.hpp"
#include "src/backend/job_requests.hpp"
#include "src/conversations/own_history_route.hpp"
#include "src/conversations/pairwise_mls.hpp"
#include "src/conversations/rich_pump.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/device_history/private_history.hpp"
#include "src/device_sync/protected_records.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "src/secure_store/pending_queue.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/startup/message_rows.hpp"
#include "src/startup/startup_state.hpp"
#include "ui/controller/delivery_plan.hpp"

namespace zantle::ui {

namespace {

std::uint64_t seconds_since(std::uint64_t now, std::uint64_t then) { return then > now ? 0 : now - then; }

std::uint64_t step_interval(DispatchStep step) {
  switch (step) {
    case DispatchStep::Keys: return kKeysInterval;
    case DispatchStep::Start: return kStartInterval;
    case DispatchStep::Send: return kSendInterval;
    case DispatchStep::Refresh: return kRefreshInterval;
  }
  return kRefreshInterval;
}

// A request for this contact's identity is still in flight.
bool identity_in_flight(const MessagingRequests& r, const AddressBook& book, const SavedContact& contact) {
  const auto same_identity = [&](std::int32_t id) {
    const SavedContact* other = find_contact_by_id(book, id);
    return other && other->zantle_address == contact.zantle_address;
  };
  for (const auto& [id, lookup] : r.peer_roster_lookups) {
    if (same_identity(lookup.contact_id)) return true;
  }
  for (const auto& [id, contact_id] : r.key_package_lookups) {
    if (same_identity(contact_id)) return true;
  }
  for (const auto& [id, publication] : r.key_package_publications) {
    if (same_identity(publication.contact_id)) return true;
  }
  return false;
}

bool key_ends_with_any(const std::string& key, const std::set<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& scope) { return key.ends_with(scope); });
}

// An outbox row set aside as damaged: the log says why, and the user which message was not sent,
// in its conversation when that is open, else in the window's status line.
void report_set_aside_delivery(const WindowRef& ref, const AddressBook& book, secure_store::SecureStore& store,
                               const secure_store::SetAsideDelivery& row) {
  BRISEL_LOG(brisel::LogLevel::Warn, "zantle::delivery",
             "an outgoing delivery in slot {} was set aside and will not be sent: {}", row.slot, row.reason);
  const std::string text =
      row.message_id ? fmt::format("Your message of {} could not be sent: {}", message_time_text(row.created_at_unix),
                                   row.reason)
                     : fmt::format("A message could not be sent: {}", row.reason);
  std::optional<std::int32_t> contact_id;
  for (const auto& contact : book.contacts) {
    if (contact.conversation_id.empty()) continue;
    auto tag = secure_store::conversation_tag(store.key, contact.conversation_id);
    if (tag && *tag == row.conversation_tag) {
      contact_id = contact.id;
      break;
    }
  }
  auto window = window_on_ui_thread(ref);
  if (window && contact_id && window->current_contact_id() == *contact_id) {
    window->set_conversation_status(text);
    return;
  }
  report_status(ref, text);
}

// Sets aside the rows an outbox listing found damaged, each checked again on this connection.
void set_aside_damaged_deliveries(const ControllerState& state, const WindowRef& ref, const AddressBook& book,
                                  secure_store::SecureStore& store, std::int64_t now) {
  decltype(MessagingRequests::damaged_deliveries) damaged;
  damaged.swap(state.messaging.borrow_mut()->damaged_deliveries);
  for (const auto& key : damaged) {
    auto aside = secure_store::set_aside_damaged_delivery(store, key, now);
    if (!aside) {
      BRISEL_LOG(brisel::LogLevel::Warn, "zantle::delivery", "a damaged outgoing delivery could not be set aside: {}",
                 aside.error());
      continue;
    }
    if (*aside) report_set_aside_delivery(ref, book, store, **aside);
  }
}

}  // namespace

std::string_view dispatch_step_name(DispatchStep step) {
  switch (step) {
    case DispatchStep::Keys: return "keys";
    case DispatchStep::Start: return "start";
    case DispatchStep::Send: return "send";
    case DispatchStep::Refresh: return "refresh";
  }
  return "refresh";
}

void dispatch_pending_messages(const ControllerState& state, const WindowRef& ref, const MessagingServices& services) {
  if (state.flags.protected_update_pending.get() || !state.flags.network_connected.get()) return;
  auto now = services.unix_now();
  if (!now) return;
  auto book = state.address_book.borrow();
  auto cell = state.secure_store.borrow_mut();

  const std::pair<std::string, std::string> owner{book->identity_id, book->device_id};
  if (state.messaging.borrow()->dispatch_owner != owner) {
    if (auto refused = reconcile_store_owner(*book, *cell)) return report_status(ref, std::move(*refused));
    state.messaging.borrow_mut()->dispatch_owner = owner;
  }
  if (!cell->has_value() || !state.backend.borrow()->has_value()) return;
  secure_store::SecureStore& store = **cell;

  std::set<std::string> scopes;
  for (const auto& contact : book->contacts) scopes.insert(key_package_scope(*book, contact));
  {
    auto r = state.messaging.borrow_mut();
    std::erase_if(r->key_package_publication_times, [&](const auto& e) { return !scopes.contains(e.first); });
    std::erase_if(r->step_queued_times, [&](const auto& e) { return !key_ends_with_any(e.first, scopes); });
  }

  for (const auto& contact : book->contacts) {
    if (!contact_is_verified(book->identity_id, contact) || contact.roster_record_key.empty()) continue;
    if (identity_in_flight(*state.messaging.borrow(), *book, contact)) continue;
    const std::string scope = key_package_scope(*book, contact);
    const bool active = contact_has_active_session(*book, contact, &store);
    auto queue =
        secure_store::load_pending_messages(store, book->identity_id, book->device_id, contact.id, contact.zantle_address);
    if (!queue) {
      if (auto window = window_on_ui_thread(ref)) window->set_conversation_status(std::move(queue.error()));
      continue;
    }
    std::optional<std::string> candidate;
    for (const auto& m : *queue) {
      if (m.conversation_id.empty() || m.conversation_id == contact.conversation_id) {
        candidate = m.message_id;
        break;
      }
    }

    DispatchStep step = DispatchStep::Refresh;
    if (active) {
      step = candidate ? DispatchStep::Send : DispatchStep::Refresh;
    } else {
      std::optional<std::uint64_t> published;
      {
        auto r = state.messaging.borrow();
        if (auto it = r->key_package_publication_times.find(scope); it != r->key_package_publication_times.end()) {
          published = it->second;
        }
      }
      if (!published || seconds_since(*now, *published) > kPublicationFreshSeconds) {
        step = DispatchStep::Keys;
      } else if (auto target = messaging_target_for_contact(*book, contact)) {
        const auto own = std::make_pair(std::string_view(book->identity_id), std::string_view(book->device_id));
        const auto peer = std::make_pair(std::string_view(contact.zantle_address),
                                         std::string_view(target->peer_device.body.device_id));
        step = own < peer ? DispatchStep::Start : DispatchStep::Refresh;
      }
    }

    const std::string key = fmt::format("{}:{}", dispatch_step_name(step), scope);
    {
      auto r = state.messaging.borrow_mut();
      if (auto it = r->step_queued_times.find(key);
          it != r->step_queued_times.end() && seconds_since(*now, it->second) < step_interval(step)) {
        continue;
      }
      r->step_queued_times[key] = *now;
    }
    const auto request_id = next_request_id(state.flags);
    if (!request_id) continue;
    {
      auto backend = state.backend.borrow_mut();
      if (!backend->has_value()) continue;
      auto queued = queue_contact_roster_refresh(**backend, *request_id, contact.zantle_address,
                                                 contact.roster_record_key.clone());
      if (!queued) continue;
    }
    auto r = state.messaging.borrow_mut();
    r->peer_roster_lookups[*request_id] = PeerRosterLookup{contact.id, step};
    if (step == DispatchStep::Send) r->message_references[*request_id] = *candidate;
  }
}

namespace {

using ContactView = PlanView;

// Each view's messaging target and delivery route, worked out the first time a step of this tick
// asks for them and kept until the tick ends. Both depend only on the book (held unchanged for the
// whole tick) and on the clock, so every step of one tick gets the answer it would have computed
// itself; the next tick works them out again from the book as it then is.
class TickTargets {
 public:
  TickTargets(const AddressBook& book, const std::vector<ContactView>& views)
      : book_(book), views_(views), targets_(views.size()), routes_(views.size()) {}

  const TargetResult<MessagingTarget>& target(const ContactView& v) {
    auto& slot = targets_[index_of(v)];
    if (!slot) slot.emplace(messaging_target_for_contact(book_, v.view));
    return *slot;
  }
  // A copy of the view's route, ready to be registered with a request.
  TargetResult<DeliveryContext> route(const ContactView& v) {
    auto& slot = routes_[index_of(v)];
    if (!slot) slot.emplace(resolve_delivery_route(book_, v.view));
    if (!*slot) return brisel::Err((*slot).error());
    return (**slot).clone();
  }

 private:
  std::size_t index_of(const ContactView& v) const { return static_cast<std::size_t>(&v - views_.data()); }
  const AddressBook& book_;
  const std::vector<ContactView>& views_;
  std::vector<std::optional<TargetResult<MessagingTarget>>> targets_;
  std::vector<std::optional<TargetResult<DeliveryContext>>> routes_;
};

std::vector<ContactView> contact_device_views(const AddressBook& book) {
  std::vector<ContactView> views;
  for (const auto& contact : book.contacts) {
    if (!contact_is_verified(book.identity_id, contact)) continue;
    auto devices = contact_fanout_devices(book, contact);
    if (!devices) continue;
    for (auto& d : *devices) views.push_back(ContactView{contact.id, std::move(d)});
  }
  return views;
}

std::vector<ContactView> copy_views(const std::vector<ContactView>& views) {
  std::vector<ContactView> out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(ContactView{v.contact_id, copy_contact(v.view)});
  return out;
}

void session_check(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                   PumpClock::time_point now) {
  {
    auto r = state.messaging.borrow_mut();
    if (r->session_check_at && now - *r->session_check_at < std::chrono::seconds(8)) return;
    r->session_check_at = now;
  }
  auto book = state.address_book.borrow();
  auto cell = state.secure_store.borrow_mut();
  secure_store::SecureStore* store = cell->has_value() ? &**cell : nullptr;
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  const bool before = window->secure_session_active();
  const SavedContact* open = find_contact_by_id(*book, window->current_contact_id());
  const bool after = open && contact_has_active_session(*book, *open, store);
  if (before && !after) window->set_conversation_status(std::string(kLostSession));
  window->set_secure_session_active(after);
  if (defer_window_fills(state, services, std::nullopt)) return;
  if (services.refresh_contact_lists) services.refresh_contact_lists(*window, *book, store);
}

// Whether a planned send may still go, asked again when the plan is applied.
using SendRecheck = std::function<bool(const ContactView&, const PlannedSend&)>;

// Queues a plan's sends and acknowledgement lookups against this tick's views: each must still
// find its view and its device as the plan saw them (and pass `recheck`, when given), and nothing
// of the same kind may be in flight for that mailbox.
void apply_outbox_plan(const ControllerState& state, const std::vector<ContactView>& views,
                       TickTargets& targets, const DeliveryPlan& plan, const SendRecheck& recheck = {}) {
  std::size_t sends_queued = 0, lookups_queued = 0;
  // The sends are queued together once all are checked: a worker that took the first alone would
  // write it in a job of its own before the rest of its window.
  std::vector<command::SendMailboxPacket> commands;
  std::vector<std::pair<std::uint64_t, PendingMailboxSend>> registered;
  for (const auto& send : plan.sends) {
    const auto view = std::find_if(views.begin(), views.end(), [&](const ContactView& v) {
      return v.view.conversation_id == send.conversation_id;
    });
    if (view == views.end()) continue;
    const auto& target = targets.target(*view);
    if (!target || target->peer_device.body.device_id != send.peer_device_id) continue;
    if (recheck && !recheck(*view, send)) continue;
    bool in_flight = false;
    {
      auto r = state.messaging.borrow();
      for (const auto& [id, pending] : r->mailbox_sends) {
        if (pending.context.peer_device_id == send.peer_device_id && pending.slot == send.slot &&
            pending.message_id == send.message_id) {
          in_flight = true;
        }
      }
    }
    if (in_flight) continue;
    const auto request_id = next_request_id(state.flags);
    if (!request_id) continue;
    auto context = targets.route(*view);
    if (!context) continue;
    context->contact_id = view->contact_id;
    commands.push_back(command::SendMailboxPacket{context->pair.clone(), send.packet, send.slot, *request_id});
    registered.emplace_back(*request_id, PendingMailboxSend{std::move(*context), send.slot, send.message_id});
  }
  if (!commands.empty()) {
    auto backend = state.backend.borrow_mut();
    if (!backend->has_value()) return;
    auto queued = queue_mailbox_sends(**backend, std::move(commands));
    auto r = state.messaging.borrow_mut();
    for (std::size_t i = 0; i < queued.size(); ++i) {
      if (!queued[i]) continue;
      ++sends_queued;
      r->mailbox_sends.emplace(registered[i].first, std::move(registered[i].second));
    }
  }
  for (const auto& ack : plan.acks) {
    const auto view = std::find_if(views.begin(), views.end(), [&](const ContactView& v) {
      return v.contact_id == ack.contact_id && v.view.conversation_id == ack.conversation_id;
    });
    if (view == views.end()) continue;
    const auto& target = targets.target(*view);
    if (!target) continue;
    const std::string peer = target->peer_device.body.device_id;
    bool looking = false;
    {
      auto r = state.messaging.borrow();
      for (const auto& [id, context] : r->ack_lookups) looking = looking || context.peer_device_id == peer;
    }
    if (looking) continue;
    auto context = targets.route(*view);
    if (!context) continue;
    context->contact_id = view->contact_id;
    const auto request_id = next_request_id(state.flags);
    if (!request_id) continue;
    auto backend = state.backend.borrow_mut();
    if (!backend->has_value()) return;
    auto queued = schedule_ack_checks(
        **backend, command::CollectMailboxAcks{context->pair.clone(), ack.slots, *request_id},
        std::chrono::seconds(8));
    if (queued && *queued) {
      ++lookups_queued;
      state.messaging.borrow_mut()->ack_lookups.emplace(*request_id, std::move(*context));
    }
  }
  if (sends_queued + lookups_queued > 0) {
    BRISEL_DEBUG("zantle::delivery", "outbox plan applied: {} of {} send(s), {} of {} acknowledgement lookup(s) queued",
                 sends_queued, plan.sends.size(), lookups_queued, plan.acks.size());
  }
}

}  // namespace

bool defer_window_fills(const ControllerState& state, const MessagingServices& services,
                        std::optional<std::int32_t> redraw) {
  if (!services.wake_window_fills) return false;
  bool wake = false;
  {
    auto r = state.messaging.borrow_mut();
    auto& fills = r->deferred_fills;
    fills.lists = true;
    if (redraw) fills.redraw.insert(*redraw);
    wake = !fills.woken;
    fills.woken = true;
  }
  if (wake) services.wake_window_fills();
  return true;
}

void run_deferred_window_fills(const ControllerState& state, const WindowRef& ref, const MessagingServices& services) {
  auto window = window_on_ui_thread(ref);
  bool redraw = false, lists = false, more = false;
  {
    auto r = state.messaging.borrow_mut();
    auto& fills = r->deferred_fills;
    fills.woken = false;
    if (!window) {
      fills = DeferredWindowFills{};
      return;
    }
    // Only the open conversation is drawn; another one is drawn whole when it is opened.
    redraw = fills.redraw.contains(window->current_contact_id());
    fills.redraw.clear();
    lists = !redraw && fills.lists;
    if (lists) fills.lists = false;
    more = fills.lists;
    if (more) fills.woken = true;
  }
  if (redraw || lists) {
    auto book = state.address_book.borrow();
    auto cell = state.secure_store.borrow_mut();
    secure_store::SecureStore* store = cell->has_value() ? &**cell : nullptr;
    if (redraw && services.open_contact) {
      services.open_contact(*window, *book, store, find_contact_by_id(*book, window->current_contact_id()));
    }
    if (lists && services.refresh_contact_lists) services.refresh_contact_lists(*window, *book, store);
  }
  if (more && services.wake_window_fills) services.wake_window_fills();
}

void apply_finished_delivery_plan(const ControllerState& state, const MessagingServices& services) {
  if (!services.delivery_planner) return;
  auto plan = services.delivery_planner->take();
  if (!plan || !plan->listed) return;
  if (!plan->damaged.empty() && state.address_book.borrow()->identity_id == plan->identity_id) {
    auto r = state.messaging.borrow_mut();
    r->damaged_deliveries.insert(plan->damaged.begin(), plan->damaged.end());
  }
  // What the pump itself would not do now, a plan made before may not do either.
  if (state.flags.protected_update_pending.get() || !state.flags.network_connected.get()) return;
  if (!state.backend.borrow()->has_value()) return;
  auto book = state.address_book.borrow();
  if (book->identity_id != plan->identity_id || book->device_id != plan->device_id) return;
  auto cell = state.secure_store.borrow_mut();
  if (!cell->has_value() || !services.attachments || !services.groups) return;
  secure_store::SecureStore& store = **cell;
  const std::vector<ContactView> views = contact_device_views(*book);
  TickTargets targets(*book, views);
  // The plan was checked on the planner's thread, a tick ago: a message withdrawn or deleted since,
  // or read receipts or typing turned off since, must not go out once more. Each send is checked
  // again here against the store as it is now. The store does not change while the sends are
  // checked, so what a view's sends share (its session, offer, privacy settings) is read once.
  std::optional<Privacy> privacy;
  if (auto read = load_privacy_settings(*book, store)) privacy = std::move(*read);
  std::map<const ContactView*, DeliveryEligibility> checks;
  const SendRecheck recheck = [&](const ContactView& view, const PlannedSend& send) {
    StoredOutgoingDelivery delivery;
    delivery.peer_device_id = send.peer_device_id;
    delivery.message_id = send.message_id;
    delivery.conversation_id = send.conversation_id;
    delivery.packet = send.packet;
    auto check = checks.find(&view);
    if (check == checks.end()) {
      check = checks
                  .emplace(&view, DeliveryEligibility(*book, view.view, store, *services.attachments, *services.groups,
                                                      privacy ? &*privacy : nullptr))
                  .first;
    }
    auto eligible = check->second.delivery_still_eligible(delivery);
    return eligible && *eligible;
  };
  apply_outbox_plan(state, views, targets, *plan, recheck);
}

void pump_secure_delivery(const ControllerState& state, const WindowRef& ref, const MessagingServices& services,
                          PumpClock::time_point now_instant) {
  if (state.flags.protected_update_pending.get()) return;
  // A plan the results timer has not applied yet goes first: this tick may start the next one.
  apply_finished_delivery_plan(state, services);
  session_check(state, ref, services, now_instant);
  if (!state.flags.network_connected.get()) return;
  auto now = services.unix_now();
  if (!now) return;
  if (!state.backend.borrow()->has_value()) return;
  auto book = state.address_book.borrow();
  const std::vector<ContactView> views = contact_device_views(*book);
  TickTargets targets(*book, views);

  // Mailbox polls.
  for (const auto& v : views) {
    bool polling = false;
    {
      auto r = state.messaging.borrow();
      for (const auto& [id, context] : r->mailbox_polls) {
        if (context.contact_id == v.contact_id && context.conversation_id == v.view.conversation_id) polling = true;
      }
    }
    if (polling) continue;
    if (!targets.target(v)) continue;
    const auto request_id = next_request_id(state.flags);
    if (!request_id) continue;
    auto context = targets.route(v);
    if (!context) continue;
    context->contact_id = v.contact_id;
    auto backend = state.backend.borrow_mut();
    auto queued = schedule_mailbox_poll(**backend, command::PollMailbox{context->pair.clone(), *request_id},
                                     std::chrono::seconds(8));
    if (queued && *queued) state.messaging.borrow_mut()->mailbox_polls.emplace(*request_id, std::move(*context));
  }

  auto cell = state.secure_store.borrow_mut();
  if (!cell->has_value()) return;
  secure_store::SecureStore& store = **cell;
  // Nothing shown depends on the removed IDs (a message's state reads its own packet's expiry), and
  // a sweep that fails leaves every row for the next tick's. A damaged row it set aside is told.
  if (auto sweep = secure_store::expire_outgoing_deliveries(store, static_cast<std::int64_t>(*now))) {
    for (const auto& row : sweep->set_aside) report_set_aside_delivery(ref, *book, store, row);
  }
  set_aside_damaged_deliveries(state, ref, *book, store, static_cast<std::int64_t>(*now));

  {
    auto backend = state.backend.borrow_mut();
    // Nothing of this step is shown: the text that ended it is dropped, and the next tick tries again.
    (void)pump_linked_devices(state, store, *book, **backend, *now, now_instant);
  }

  if (services.pump_group_operations) services.pump_group_operations(*book, store);
  // The privacy settings are the scope's, not a pair's: read once a tick (the stale indicators
  // retired under them at the same time) for every pair's rich pump and sending checks. A pass
  // that cannot begin advances no pair, as each pair's own read would have failed.
  std::optional<EventResult<RichPumpPass>> pass;
  if (!views.empty()) pass.emplace(begin_rich_pump_pass(*book, store));
  if (pass && *pass) {
    for (const auto& v : views) {
      (void)pump_rich_session(*book, v.view, store, *services.groups, *services.attachments, **pass);
    }
  }
  const Privacy* tick_privacy = pass && *pass ? &(*pass)->privacy : nullptr;

  // Retry-ready outbox deliveries and acknowledgement windows. With a planner the pass reads the
  // store on the planner's thread and its plan is applied by a later results or pump tick; a
  // pass still running or waiting leaves this tick's outbox to it.
  // A store without a file cannot be shared, and a planner that could not open the file would
  // never send: the pass then runs here. Such a planner is still handed this tick's pass, in which
  // it opens its connection anew, so one failed open does not keep the passes on this thread for
  // the rest of the run (a plan that repeats this tick's sends finds them in flight).
  // The rich pumps sealed their packets with the clock as it read then, which may have turned to
  // the next second since this tick began: with the tick's own time the pass would find a text
  // sealed just now not yet due and leave it to the next tick, a second later.
  auto pass_now = services.unix_now();
  if (!pass_now) return;
  const auto shared_path = services.delivery_planner ? store_database_path(store) : std::nullopt;
  const bool planner_reads = shared_path && services.delivery_planner->can_read();
  if (shared_path && !services.delivery_planner->busy()) {
    BRISEL_DEBUG("zantle::delivery", "pump tick: outbox pass started, {} ms into the tick",
                 std::chrono::duration_cast<std::chrono::milliseconds>(PumpClock::now() - now_instant).count());
    (void)services.delivery_planner->start(DeliveryPlanJob{
        *shared_path, store.key.clone(), copy_address_book(*book), copy_views(views),
        tick_privacy ? std::optional<Privacy>(*tick_privacy) : std::nullopt, *pass_now, services.attachments,
        services.groups});
  }
  if (!planner_reads) {
    auto plan =
        plan_outbox_deliveries(*book, views, store, *services.attachments, *services.groups, tick_privacy, *pass_now);
    if (!plan.listed) return;
    state.messaging.borrow_mut()->damaged_deliveries.insert(plan.damaged.begin(), plan.damaged.end());
    apply_outbox_plan(state, views, targets, plan);
  }

  // Key-package claim checks.
  std::vector<std::pair<std::int32_t, ClaimWatch>> due;
  {
    auto r = state.messaging.borrow();
    std::set<std::int32_t> in_flight;
    for (const auto& [id, lookup] : r->claim_lookups) in_flight.insert(lookup.contact_id);
    for (const auto& [contact_id, watch] : r->claim_watch) {
      if (watch.next_check <= *now && !in_flight.contains(contact_id)) due.emplace_back(contact_id, watch);
    }
  }
  const std::uint64_t next = *now > std::numeric_limits<std::uint64_t>::max() - 60
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : *now + 60;
  for (auto& [contact_id, watch] : due) {
    const SavedContact* contact = find_contact_by_id(*book, contact_id);
    if (!contact || !contact_is_verified(book->identity_id, *contact) ||
        contact_has_active_session(*book, *contact, &store)) {
      state.messaging.borrow_mut()->claim_watch.erase(contact_id);
      continue;
    }
    auto target = messaging_target_for_contact(*book, *contact);
    if (!target) {
      state.messaging.borrow_mut()->claim_watch[contact_id].next_check = next;
      continue;
    }
    if (key_package_scope(*book, *contact) != watch.scope) {
      state.messaging.borrow_mut()->claim_watch.erase(contact_id);
      continue;
    }
    const auto request_id = next_request_id(state.flags);
    if (!request_id) continue;
    bool queued = false;
    {
      auto backend = state.backend.borrow_mut();
      queued = queue_key_package_claim_checks(**backend,
                                              command::RefreshKeyPackageClaims{target->pair.clone(), *request_id})
                   .has_value();
    }
    auto r = state.messaging.borrow_mut();
    if (queued) r->claim_lookups[*request_id] = PendingClaimLookup{contact_id, watch.scope, watch.package_key};
    r->claim_watch[contact_id].next_check = next;
  }
}

std::optional<std::string> pump_linked_devices(const ControllerState& state, secure_store::SecureStore& store,
                                               const AddressBook& book, BackendHandle& backend,
                                               std::uint64_t now_unix, PumpClock::time_point now) {
  using Fail = std::optional<std::string>;
  auto tracker = state.linked_device_requests.borrow_mut();
  tracker->reset_linked_device_owner(LinkedDeviceOwner{book.identity_id, book.device_id});
  tracker->forget_expired(now);
  auto devices = device_history::list_private_history_peers(store, book);
  if (!devices) {
    tracker->forget_roster_check();
    return std::move(devices.error());
  }
  const std::optional<std::uint64_t> revision =
      book.device_roster ? std::optional(book.device_roster->body.revision) : std::nullopt;
  auto counter = state.flags.message_request_counter.borrow_mut();
  const auto gate = [&](const std::string& device, std::uint8_t step_class, int seconds) {
    return tracker->allow_linked_device_step(device, step_class, std::chrono::seconds(seconds), now);
  };
  const auto busy = [&](const std::string& device, LinkedOperation op) {
    return tracker->any_request([&](const LinkedRequest& r) {
      return r.operation == op && r.target.peer_device.body.device_id == device;
    });
  };
  const auto register_op = [&](const SavedContact& record, LinkedOperation op, std::uint16_t slot, std::string label) {
    return tracker->register_request(messaging_target_for_contact(book, record), op, slot, std::move(label), *counter,
                                     revision, now);
  };

  for (const std::string& device : *devices) {
    auto record = own_device_route_contact(book, device);
    if (!record) return std::move(record.error());
    auto target = messaging_target_for_contact(book, *record);
    if (!target) return std::move(target.error());
    const auto check = tracker->roster_check();
    const bool confirmed =
        check && now - check->second < LinkedRequests::kRosterCheckLifetime && revision && check->first == *revision;
    // A result applies only while the check is younger than 60 s, and a lookup spends its time in
    // the queue and on the network: asked for only once the check had lapsed, every result still
    // in flight then would be held, and on a slow network every one. The next check is asked for
    // at half that age, while this one still serves.
    if (!confirmed || now - check->second >= LinkedRequests::kRosterCheckRenewal) {
      if (!busy(device, LinkedOperation::OwnRosterLookup) && gate(device, 0, 10)) {
        auto id = register_op(*record, LinkedOperation::OwnRosterLookup, 0, "");
        if (!id) return std::move(id.error());
        if (!queue_contact_roster_refresh(backend, *id, book.identity_id, book.roster_record_key.clone())) {
          tracker->remove(*id);
        }
      }
    }
    if (!confirmed) continue;
    // The pooled package is published again every minute, with a session or without: a failed
    // publication, a lost record or a session the other device lost is mended by the next one, and
    // republishing a package the record already holds writes nothing. Creating tops the pool up
    // only when it is empty, so the package stays the one the other device may already have.
    if (!busy(device, LinkedOperation::KeyPackagePublication) && gate(device, 1, 60)) {
      auto provider = secure_store::load_mls_provider(store, book.identity_id, book.device_id, book.device_keypair.view());
      if (!provider) return std::move(provider.error());
      auto made = create_key_packages(*provider, store, device, 1);
      if (!made) return std::move(made.error());
      // The result's retirement works under the packages' key, the linked device's ID, which the
      // label carries.
      auto id = register_op(*record, LinkedOperation::KeyPackagePublication, 0, device);
      if (!id) return std::move(id.error());
      if (!queue_key_package_publication(backend, command::PublishKeyPackages{target->pair.clone(), *made, *id})) {
        tracker->remove(*id);
      }
    }
    if (contact_has_active_session(book, *record, &store)) {
      if (auto advanced = advance_own_history_route(book, *record, store); !advanced) return std::move(advanced.error());
    } else if (book.device_id < device && !busy(device, LinkedOperation::KeyPackageLookup) && gate(device, 2, 10)) {
      auto id = register_op(*record, LinkedOperation::KeyPackageLookup, 0, "");
      if (!id) return std::move(id.error());
      if (!queue_key_package_lookup(backend, command::FetchPeerKeyPackages{target->pair.clone(), *id})) {
        tracker->remove(*id);
      }
    }
    if (!busy(device, LinkedOperation::MailboxPoll) && gate(device, 3, 3)) {
      auto id = register_op(*record, LinkedOperation::MailboxPoll, 0, "");
      if (!id) return std::move(id.error());
      // This poll keeps its own rate: the mailbox schedule is the contacts'.
      if (!queue_mailbox_poll(backend, command::PollMailbox{target->pair.clone(), *id})) tracker->remove(*id);
    }
    const secure_store::DevicePair pair{device, record->conversation_id};
    auto ready = secure_store::retry_ready_deliveries(store, static_cast<std::int64_t>(now_unix), true, pair);
    if (!ready) return std::move(ready.error());
    std::size_t taken = 0;
    for (const auto& d : ready->deliveries) {
      if (taken == 8) break;
      if (d.delivery.conversation_id != record->conversation_id) continue;
      ++taken;
      if (!own_route_delivery_in_ack_window(book, *record, store, d.delivery)) continue;
      if (tracker->any_request([&](const LinkedRequest& r) {
            return r.operation == LinkedOperation::MailboxSend && r.target.peer_device.body.device_id == device &&
                   r.slot == d.slot && r.label == d.delivery.message_id;
          })) {
        continue;
      }
      auto id = register_op(*record, LinkedOperation::MailboxSend, d.slot, d.delivery.message_id);
      if (!id) return std::move(id.error());
      if (!queue_mailbox_send(backend, command::SendMailboxPacket{target->pair.clone(), d.delivery.packet, d.slot, *id})) {
        tracker->remove(*id);
      }
    }
    if (!busy(device, LinkedOperation::AckLookup) && gate(device, 4, 3)) {
      const auto fresh = tracker->roster_check();
      if (!fresh || now - fresh->second >= LinkedRequests::kRosterCheckLifetime || !revision ||
          fresh->first != *revision) {
        return std::string(texts::kLinkedAckNeedsRosterRead);
      }
      auto again = messaging_target_for_contact(book, *record);
      if (!again) return std::move(again.error());
      if (auto consent = device_history::require_private_history_consent(store, book, again->peer_device); !consent) {
        return std::move(consent.error());
      }
      auto all = secure_store::retry_ready_deliveries(store, static_cast<std::int64_t>(now_unix), false, pair);
      if (!all) return std::move(all.error());
      auto window = own_route_acknowledgement_window(book, *record, store, device, all->deliveries);
      if (!window) return std::move(window.error());
      std::vector<std::uint16_t>& slots = *window;
      if (slots.size() > kMaxAckWindowSlots) return std::string(texts::kLinkedAckReadTooLarge);
      if (slots.empty()) continue;
      auto id = register_op(*record, LinkedOperation::AckLookup, slots.front(), "");
      if (!id) return std::move(id.error());
      if (!queue_ack_checks(backend, command::CollectMailboxAcks{again->pair.clone(), slots, *id})) {
        tracker->remove(*id);
      }
    }
  }
  return Fail{};
}

}  // namespace zantle::ui
