// The two delivery timers' bodies over one device with 100 verified contacts, every pair Ready (MLS
// group, rich codes, negotiation carried), and 1,000 sealed deliveries waiting in its outbox, 10 for
// each contact: one tick of the secure-delivery pump and one of the pending-message dispatcher,
// against the outbox read the pump is built around (retry_ready_deliveries alone). Three of the pump
// tick's parts run on their own as well (acknowledgement windows, rich sessions, eligibility checks),
// to show where a tick's time goes. The contact list's refresh (every contact's session test, the
// roster rows) and the opening of one conversation run over the same device too. The `_body` runs
// time each body alone, once a repetition, and report its p50, p95 and slowest run: a body on the
// window's thread must stay within a frame. The pump tick runs with its outbox pass inside it (the
// pass on the tick's thread) and handed to the planner, whose plan the results tick applies.
//
// The window's profile world: 50 contacts, each pair Ready with 1,000 stored messages and one text
// of its own awaiting its acknowledgement, and 10 private groups of five contacts each whose
// creation was sealed and acknowledged. Over it every UI-thread body runs alone (the pump tick,
// the results tick's plan and one received text, the dispatch tick, the roster timer, the contact
// list with its group rows, the group list, opening a conversation with its 1,000 rows, sending a
// text), each reported as p50, p95 and max beside its target (p95 8 ms, half a frame, max 50 ms).
// The pump tick runs twice: with its outbox pass on the planner's thread, as the program runs it
// (its plan applied by the results tick, timed there), and with the pass inside the tick (the old
// form).
// The list refresh of the pump's session check and the redraw and list refresh a received text asks
// for run as the program runs them, in fill bodies of their own: the two a received text leaves
// are timed apart (received_text_redraw, received_text_lists), and with the results tick that asks
// for them (received_text_whole: all a received text of the open conversation costs the window), and
// after a real tick without it (received_text_fills).
//
// Each tick starts from the same state: the requests it registered are forgotten and the backend
// queue is replaced (a tick registers a request only for what it queued, and the real worker drains
// the queue between ticks). The queue holds 128 commands, as the worker's does: past that a tick still
// checks every delivery, and the push is refused.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "bench/bench_errors.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/rich_mesh_fixture.hpp"
#include "src/attachments/attachment_services.hpp"
#include "src/conversations/desktop/file_handlers.hpp"
#include "src/conversations/desktop/group_handlers.hpp"
#include "src/conversations/groups/group_actions.hpp"
#include "src/conversations/groups/group_fanout.hpp"
#include "src/conversations/groups/group_view.hpp"
#include "src/secure_store/connection_memory.hpp"
#include "src/secure_store/conversation_state.hpp"
#include "src/secure_store/mls_conversation.hpp"
#include "src/secure_store/mls_provider.hpp"
#include "ui/controller/conversation_callbacks.hpp"
#include "ui/controller/delivery_plan.hpp"
#include "ui/controller/messaging_results.hpp"
#include "ui/controller/roster_callbacks.hpp"
#include "src/backend/backend_queue.hpp"
#include "src/conversations/own_history_route.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/root_operations/root_commit.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/startup/window_refresh.hpp"
#include "src/window/recording_window.hpp"
#include "ui/controller/delivery_timers.hpp"

namespace {

using namespace zantle;
using bench_rich_mesh::MeshError;
using bench_rich_mesh::RichMesh;

const std::size_t kContacts = brisel::bench::fixture_size<std::size_t>(100, 3);
constexpr std::size_t kDeliveriesPerContact = 10;

struct TimerWorld {
  RichMesh mesh{kContacts + 1};
  ui::ControllerState state;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  ui::WindowRef ref = ui::WindowRef::on_this_thread(window);
  ui::MessagingServices services;
  // The same services with the outbox pass on the planner's thread.
  ui::MessagingServices planned;
  std::uint64_t now = 0;
  std::size_t outbox_rows = 0;
  std::string error;

  TimerWorld() {
    try {
      build();
    } catch (const MeshError& e) {
      error = e.what();
    }
  }

  void build() {
    auto& hub = mesh[0];
    for (std::size_t i = 1; i <= kContacts; ++i) mesh.link(hub, mesh[i]);
    // Ten texts for each contact, promoted into the outbox by the rich pump (8 a pass) and left
    // unacknowledged.
    std::size_t next_id = 0;
    for (std::size_t i = 1; i <= kContacts; ++i) {
      const SavedContact& to = hub.contact_for(mesh[i]);
      for (std::size_t m = 0; m < kDeliveriesPerContact; ++m) {
        const std::string id = fmt::format("{:08x}-5555-4555-8555-555555555555", ++next_id);
        bench_rich_mesh::must(queue_rich_intent(hub.book, to, hub.store, id,
                                                RichEvent{RichEvent::Text{"A message of ordinary length, ZZZ0."}}),
                              "text intent");
      }
      for (int pass = 0; pass < 2; ++pass) {
        bench_rich_mesh::must(pump_rich_session(hub.book, to, hub.store, *mesh.groups, mesh.files), "rich pump");
      }
    }
    now = *unix_now_checked();
    outbox_rows = mesh.outbox(hub).size();
    if (outbox_rows < kContacts * kDeliveriesPerContact) throw MeshError("the outbox is not full");

    // The hub's book and store move into the controller's cells; the dispatcher looks up contacts
    // that have a roster record key.
    AddressBook book = copy_address_book(hub.book);
    for (auto& c : book.contacts) c.roster_record_key = brisel::SecretString(std::string_view("ZZZ0-key"));
    *state.address_book.borrow_mut() = std::move(book);
    state.secure_store.borrow_mut()->emplace(std::move(hub.store));
    state.flags.network_connected.set(true);
    services.unix_now = [this] { return ui::TextResult<std::uint64_t>(now); };
    services.groups = std::make_shared<RefusingGroupEvents>();
    services.attachments = std::make_shared<UnavailableAttachmentServices>();
    services = ui::with_messaging_defaults(std::move(services));
    planned = services;
    planned.delivery_planner = std::make_shared<ui::DeliveryPlanner>();
    window->set_current_contact_id(1);
    fresh_backend();
  }

  // A new, empty queue and schedule (the old ones and their commands are dropped).
  void fresh_backend() {
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    handle.schedule = std::make_shared<MailboxCadenceMap>();
    state.backend.borrow_mut()->emplace(std::move(handle));
  }

  // Forgets the requests a tick registered and its rate-limit marks; the dispatcher's reconciled
  // owner stays, as it does between the program's ticks.
  void forget_requests() {
    auto r = state.messaging.borrow_mut();
    auto owner = r->dispatch_owner;
    *r = ui::MessagingRequests{};
    r->dispatch_owner = std::move(owner);
    window->clear_record();
  }

  secure_store::SecureStore& store() { return **state.secure_store.borrow_mut(); }
};

TimerWorld& world() {
  static TimerWorld w;
  return w;
}

// Why a plan queued no send, as far as the planner tells: a planner that could not open its
// connection to the store says so with the store's error (its passes then ran inside the pump
// tick, whose sends each body forgets before it applies the plan).
std::string no_send_reason(std::string_view what, const ui::DeliveryPlanner& planner) {
  if (!planner.can_read()) {
    return fmt::format("{}: the planner could not open its connection to the store ({}), so the pass ran inside "
                       "the pump tick",
                       what, planner.read_error());
  }
  return fmt::format("{} (the planner read the store; {} passes)", what, planner.passes());
}

void pump_tick(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto instant = ui::PumpClock::now();
  std::size_t queued = 0;
  // One untimed tick first: the program's ticks run warm (the first one decodes each pair's MLS
  // provider into the session test's cache), and a tick this long is timed only once or twice.
  w.forget_requests();
  w.fresh_backend();
  ui::pump_secure_delivery(w.state, w.ref, w.services, instant);
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_requests();
    w.fresh_backend();
    instant += std::chrono::seconds(10);  // the session check's 8 s cadence is due every tick
    state.ResumeTiming();
    ui::pump_secure_delivery(w.state, w.ref, w.services, instant);
    state.PauseTiming();
    queued = w.state.messaging.borrow()->mailbox_sends.size();
    state.ResumeTiming();
  }
  if (queued == 0) return state.SkipWithError("the pump queued no delivery");
  state.counters["outbox_rows"] = static_cast<double>(w.outbox_rows);
  state.counters["sends_queued"] = static_cast<double>(queued);
}

// The same tick with its outbox pass handed to the planner (what stays on the window's thread),
// and the results tick's share: the finished plan matched and its sends queued.
void pump_tick_planned(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto instant = ui::PumpClock::now();
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_requests();
    w.fresh_backend();
    instant += std::chrono::seconds(10);
    state.ResumeTiming();
    ui::pump_secure_delivery(w.state, w.ref, w.planned, instant);
    state.PauseTiming();
    w.planned.delivery_planner->wait_finished();
    (void)w.planned.delivery_planner->take();
    state.ResumeTiming();
  }
}

void plan_applied(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto instant = ui::PumpClock::now();
  std::size_t queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_requests();
    w.fresh_backend();
    instant += std::chrono::seconds(10);
    ui::pump_secure_delivery(w.state, w.ref, w.planned, instant);
    w.planned.delivery_planner->wait_finished();
    w.forget_requests();
    w.fresh_backend();
    state.ResumeTiming();
    ui::apply_finished_delivery_plan(w.state, w.planned);
    state.PauseTiming();
    queued = w.state.messaging.borrow()->mailbox_sends.size();
    state.ResumeTiming();
  }
  if (queued == 0) {
    return state.SkipWithError(no_send_reason("the plan queued no delivery", *w.planned.delivery_planner).c_str());
  }
  state.counters["sends_queued"] = static_cast<double>(queued);
}

void dispatch_tick(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::size_t lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_requests();
    w.fresh_backend();
    state.ResumeTiming();
    ui::dispatch_pending_messages(w.state, w.ref, w.services);
    state.PauseTiming();
    lookups = w.state.messaging.borrow()->peer_roster_lookups.size();
    state.ResumeTiming();
  }
  if (lookups != kContacts) return state.SkipWithError("the dispatcher did not queue one step for each contact");
  state.counters["roster_lookups"] = static_cast<double>(lookups);
}

// The floor: the due deliveries read from the outbox, nothing done with them.
void retry_ready_alone(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ready = secure_store::retry_ready_deliveries(w.store(), static_cast<std::int64_t>(w.now), true, std::nullopt);
    if (!ready) return state.SkipWithError(ready.error().c_str());
    rows = ready->deliveries.size();
    benchmark::DoNotOptimize(ready);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// Two of the pump tick's parts on their own: the rich session of every contact advanced (nothing is
// waiting to be promoted), and every due delivery checked for eligibility against its contact.
void rich_pumps_alone(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto book = w.state.address_book.borrow();
  for (auto _ : state) {
    for (const auto& c : book->contacts) {
      if (auto r = pump_rich_session(*book, c, w.store(), *w.services.groups, *w.services.attachments); !r) {
        return state.SkipWithError(r.error().c_str());
      }
    }
  }
}

void eligibility_checks_alone(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto book = w.state.address_book.borrow();
  std::size_t eligible = 0;
  for (auto _ : state) {
    auto ready = secure_store::retry_ready_deliveries(w.store(), static_cast<std::int64_t>(w.now), true, std::nullopt);
    if (!ready) return state.SkipWithError(ready.error().c_str());
    eligible = 0;
    for (const auto& d : ready->deliveries) {
      for (const auto& c : book->contacts) {
        if (c.conversation_id != d.delivery.conversation_id) continue;
        auto ok = delivery_still_eligible(*book, c, w.store(), d.delivery, *w.services.attachments, *w.services.groups);
        if (ok && *ok) ++eligible;
      }
    }
  }
  state.counters["eligible"] = static_cast<double>(eligible);
}

// The third part: every contact's acknowledgement window (its own unacknowledged deliveries).
void ack_windows_alone(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto book = w.state.address_book.borrow();
  std::size_t slots = 0;
  for (auto _ : state) {
    slots = 0;
    for (const auto& c : book->contacts) {
      auto window = acknowledgement_window(*book, c, w.store(), w.now, *w.services.attachments, *w.services.groups);
      if (!window) return state.SkipWithError(window.error().c_str());
      slots += window->size();
    }
  }
  state.counters["slots"] = static_cast<double>(slots);
}

void contacts_refresh(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto book = w.state.address_book.borrow();
  for (auto _ : state) refresh_contacts_view(*w.window, *book, &w.store());
  state.counters["contacts"] = static_cast<double>(book->contacts.size());
}

// Opening one contact's conversation: its session test, the pane and its message rows.
void open_conversation(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto book = w.state.address_book.borrow();
  std::size_t next = 0;
  for (auto _ : state) {
    ContactPaneState pane;
    show_selected_contact(*w.window, pane, *book, &book->contacts[next++ % book->contacts.size()], &w.store());
  }
}

// ---- the window's profile ----

const std::size_t kProfileContacts = brisel::bench::fixture_size<std::size_t>(50, 3);
const std::size_t kProfileMessages = brisel::bench::fixture_size<std::size_t>(1000, 20);
const std::size_t kProfileGroups = brisel::bench::fixture_size<std::size_t>(10, 1);
constexpr std::size_t kGroupMembers = 5;
constexpr const char* kBodyTarget = "target p95 <= 8 ms, max < 50 ms";

struct ProfileWorld {
  groups::PrivateGroupEvents group_events;
  RichMesh mesh{kProfileContacts + 1, &group_events};
  ui::ControllerState state;
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  ui::WindowRef ref = ui::WindowRef::on_this_thread(window);
  ConversationViews views;
  ui::MessagingServices inline_services;
  ui::MessagingServices services;
  std::size_t next_text = 0;
  std::size_t outbox_rows = 0;
  std::size_t fill_wakes = 0;
  std::string error;

  ProfileWorld() {
    try {
      build();
    } catch (const MeshError& e) {
      error = e.what();
    }
  }

  void build() {
    auto& hub = mesh[0];
    for (std::size_t i = 1; i <= kProfileContacts; ++i) mesh.link(hub, mesh[i]);
    // The groups: created by the hub, fanned out, carried to their members and acknowledged.
    for (std::size_t g = 0; g < kProfileGroups; ++g) {
      std::vector<std::int32_t> members;
      for (std::size_t m = 0; m < kGroupMembers && g * kGroupMembers + m < kProfileContacts; ++m) {
        members.push_back(hub.contact_for(mesh[1 + g * kGroupMembers + m]).id);
      }
      const std::string group_id = fmt::format("{:08x}-6f1c-4c5d-9e6f-0a1b2c3d4e5f", g + 1);
      bench_rich_mesh::must(groups::queue_group_creation(hub.book, hub.store, group_id,
                                                         fmt::format("ZZZ0 group {}", g + 1), members),
                            "group creation");
      for (;;) {
        auto n = bench_rich_mesh::must(groups::pump_group_fanout(hub.book, hub.store), "group fan-out");
        if (*n == 0) break;
      }
      // The copies sealed and acknowledged, as their members' devices would have (the members do not
      // know each other here, so their devices are not asked to open them).
      for (std::size_t m = 0; m < members.size(); ++m) {
        bench_rich_mesh::must(pump_rich_session(hub.book, hub.contact_for(mesh[1 + g * kGroupMembers + m]), hub.store,
                                                *mesh.groups, mesh.files),
                              "group copy");
      }
      mesh.acknowledge(hub);
    }
    // The stored history, written without durable commits (a set-up of 50,000 rows).
    bench_rich_mesh::must(hub.store.db.exec("PRAGMA synchronous = OFF"), "set-up commits");
    std::size_t next_id = 0;
    const auto now = *unix_now_checked();
    for (std::size_t i = 1; i <= kProfileContacts; ++i) {
      const SavedContact& to = hub.contact_for(mesh[i]);
      auto state_bytes = bench_rich_mesh::must(secure_store::read_mls_conversation_state(hub.store, to.conversation_id),
                                               "conversation state");
      if (!*state_bytes) throw MeshError("no conversation state");
      for (std::size_t m = 0; m < kProfileMessages; ++m) {
        const std::string id = fmt::format("{:08x}-7777-4777-8777-777777777777", ++next_id);
        const LocalMessage message{id, m % 2 == 0 ? MessageDirection::Outgoing : MessageDirection::Incoming,
                                   now - kProfileMessages + m, fmt::format("Message {} of an ordinary talk, ZZZ0.", m)};
        bench_rich_mesh::must(secure_store::accept_conversation_event(hub.store, to.conversation_id, id, message,
                                                                      (**state_bytes).view(), std::nullopt,
                                                                      std::nullopt, std::nullopt, std::nullopt),
                              "stored message");
      }
    }
    bench_rich_mesh::must(hub.store.db.exec("PRAGMA synchronous = FULL"), "durable commits");
    // One text of the hub's own to each contact, sealed and not yet acknowledged.
    for (std::size_t i = 1; i <= kProfileContacts; ++i) {
      const SavedContact& to = hub.contact_for(mesh[i]);
      bench_rich_mesh::must(queue_rich_intent(hub.book, to, hub.store,
                                              fmt::format("{:08x}-8888-4888-8888-888888888888", i),
                                              RichEvent{RichEvent::Text{"The last text, on its way."}}),
                            "text intent");
      bench_rich_mesh::must(pump_rich_session(hub.book, to, hub.store, *mesh.groups, mesh.files), "rich pump");
    }
    outbox_rows = mesh.outbox(hub).size();

    AddressBook book = copy_address_book(hub.book);
    for (auto& c : book.contacts) c.roster_record_key = brisel::SecretString(std::string_view("ZZZ0-key"));
    *state.address_book.borrow_mut() = std::move(book);
    state.secure_store.borrow_mut()->emplace(std::move(hub.store));
    state.flags.network_connected.set(true);

    // The window fill as the program installs it.
    views.refresh_group_list = desktop::refresh_group_list;
    views.build_message_rows = [](window::MainWindowPort& w, const AddressBook& b, secure_store::SecureStore* st,
                                  const SavedContact* contact) {
      build_message_rows(w, b, st, contact, desktop::file_draft_row_sources());
    };
    auto pane = std::make_shared<ContactPaneState>();
    ui::MessagingServices s;
    s.refresh_contact_lists = [v = views](window::MainWindowPort& w, const AddressBook& b,
                                          secure_store::SecureStore* st) { refresh_contacts_view(w, b, st, v); };
    s.open_contact = [v = views, pane](window::MainWindowPort& w, const AddressBook& b, secure_store::SecureStore* st,
                                       const SavedContact* c) { show_selected_contact(w, *pane, b, c, st, v); };
    s.save = [](const AddressBook&) { return ui::TextResult<void>{}; };
    s.groups = std::make_shared<groups::PrivateGroupEvents>();
    s.attachments = std::make_shared<attachments::StoredAttachmentServices>();
    s.pump_group_operations = groups::run_group_fanout;
    inline_services = ui::with_messaging_defaults(s);
    s.delivery_planner = std::make_shared<ui::DeliveryPlanner>();
    // The list refresh and redraw the session check and a received text ask for are bodies of
    // their own, as the program runs them: the wake is counted and the fills run when timed.
    s.wake_window_fills = [this] { ++fill_wakes; };
    services = ui::with_messaging_defaults(std::move(s));
    window->set_current_contact_id(1);
    fresh_backend();
  }

  void fresh_backend() {
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    handle.schedule = std::make_shared<MailboxCadenceMap>();
    state.backend.borrow_mut()->emplace(std::move(handle));
  }
  void forget_requests() {
    auto r = state.messaging.borrow_mut();
    auto owner = r->dispatch_owner;
    *r = ui::MessagingRequests{};
    r->dispatch_owner = std::move(owner);
    window->clear_record();
  }
  secure_store::SecureStore& store() { return **state.secure_store.borrow_mut(); }
  // The deferred window fills a body left behind, each run as the program's fill body would.
  void run_fills() {
    while (state.messaging.borrow()->deferred_fills.woken) ui::run_deferred_window_fills(state, ref, services);
  }

  // A new text from contact `i`, sealed on its own device, as the hub's poll would bring it; the
  // poll is registered as the pump would have. `sender_id`, when given, is set to the hub's contact
  // of that peer.
  event::MailboxPolled incoming_text(std::size_t i, std::int32_t* sender_id = nullptr) {
    auto& peer = mesh[i];
    auto& hub_side = peer.contact_for(mesh[0]);
    const std::string id = fmt::format("{:08x}-9999-4999-8999-999999999999", ++next_text);
    bench_rich_mesh::must(queue_rich_intent(peer.book, hub_side, peer.store, id, RichEvent{RichEvent::Text{"Hello, ZZZ0."}}),
                          "incoming intent");
    bench_rich_mesh::must(pump_rich_session(peer.book, hub_side, peer.store, *mesh.groups, mesh.files), "peer pump");
    std::optional<secure_store::QueuedOutgoingDelivery> sealed;
    for (auto& d : mesh.outbox(peer)) {
      if (d.delivery.message_id == id) sealed = std::move(d);
    }
    if (!sealed) throw MeshError("the peer sealed nothing");
    // Taken as delivered on the peer's side, so that its bounded outbox never fills over the runs.
    mesh.acknowledge(peer);
    auto book = state.address_book.borrow();
    const SavedContact* sender = nullptr;
    for (const auto& c : book->contacts) {
      if (c.zantle_address == peer.book.identity_id) sender = &c;
    }
    if (!sender) throw MeshError("no sender");
    if (sender_id) *sender_id = sender->id;
    auto target = bench_rich_mesh::must(messaging_target_for_contact(*book, *sender), "sender target");
    auto key = bench_rich_mesh::must(incoming_packet_key(target->pair), "packet key");
    auto opened = bench_rich_mesh::must(mailbox::open_message_packet(sealed->delivery.packet, *key, *unix_now_checked()),
                                        "opened packet");
    auto route = bench_rich_mesh::must(ui::resolve_delivery_route(*book, *sender), "route");
    route->contact_id = sender->id;
    const std::uint64_t request = 1'000'000 + next_text;
    state.messaging.borrow_mut()->mailbox_polls.emplace(request, std::move(*route));
    std::vector<mailbox::ReceivedMailboxPacket> items;
    items.push_back(mailbox::ReceivedMailboxPacket{std::move(*opened), sealed->delivery.packet, sealed->slot});
    return event::MailboxPolled{request, std::move(items)};
  }
};

ProfileWorld& profile() {
  static ProfileWorld w;
  return w;
}

bool profile_ready(benchmark::State& state) {
  auto& w = profile();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return false;
  }
  state.SetLabel(kBodyTarget);
  return true;
}

// The pump tick as the program runs it: the outbox pass goes to the planner, whose plan the
// results tick applies (timed in profile_results_plan).
void profile_pump_tick(benchmark::State& state, bool planner) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  const auto& services = planner ? w.services : w.inline_services;
  auto instant = ui::PumpClock::now();
  w.forget_requests();
  w.fresh_backend();
  ui::pump_secure_delivery(w.state, w.ref, services, instant);
  if (planner) {
    w.services.delivery_planner->wait_finished();
    (void)w.services.delivery_planner->take();
  }
  const auto loads = groups::group_channel_history_loads();
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_requests();
    w.fresh_backend();
    instant += std::chrono::seconds(10);  // the session check (and its list refresh) runs every tick
    state.ResumeTiming();
    ui::pump_secure_delivery(w.state, w.ref, services, instant);
    state.PauseTiming();
    if (planner) {
      w.services.delivery_planner->wait_finished();
      (void)w.services.delivery_planner->take();
    }
    w.run_fills();
    state.ResumeTiming();
  }
  state.counters["outbox_rows"] = static_cast<double>(w.outbox_rows);
  // The group view's channel histories read again (not answered from its cache), over all runs.
  state.counters["group_history_loads"] = static_cast<double>(groups::group_channel_history_loads() - loads);
}

// The results tick's share of the pump: the finished plan matched and its commands queued.
void profile_results_plan(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  auto instant = ui::PumpClock::now();
  std::size_t sends = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_requests();
    w.fresh_backend();
    instant += std::chrono::seconds(10);
    ui::pump_secure_delivery(w.state, w.ref, w.services, instant);
    w.services.delivery_planner->wait_finished();
    w.forget_requests();
    state.ResumeTiming();
    ui::apply_finished_delivery_plan(w.state, w.services);
    state.PauseTiming();
    sends = w.state.messaging.borrow()->mailbox_sends.size();
    state.ResumeTiming();
  }
  if (sends == 0) {
    return state.SkipWithError(no_send_reason("the plan queued no send", *w.services.delivery_planner).c_str());
  }
  state.counters["sends_queued"] = static_cast<double>(sends);
}

// The results tick with one received text: opened, decrypted, stored, acknowledged, shown.
void profile_results_received_text(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  std::size_t next = 0;
  std::uint64_t restores = 0;
  const auto rows_opened = secure_store::local_message_rows_opened();
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_backend();
    auto polled = w.incoming_text(1 + next++ % kProfileContacts);
    const auto before = secure_store::mls_provider_restores();
    state.ResumeTiming();
    ui::apply_mailbox_poll_result(w.state, w.ref, w.services, std::move(polled));
    state.PauseTiming();
    restores += secure_store::mls_provider_restores() - before;
    w.run_fills();
    state.ResumeTiming();
  }
  // The hub's provider restored from its row (after another writer only), and the row's size.
  state.counters["provider_restores"] = static_cast<double>(restores);
  // Stored message rows opened again (not kept by the connection) over all runs.
  state.counters["message_rows_opened"] =
      static_cast<double>(secure_store::local_message_rows_opened() - rows_opened);
  auto size = secure_store::query_store_count(w.store().db, "SELECT length(ciphertext) FROM mls_provider_state", {});
  state.counters["provider_row_bytes"] = size ? static_cast<double>(*size) : 0.0;
}

// The whole of a received text of the open conversation on the window's thread: the results tick
// that stores and acknowledges it, then the fill bodies it leaves (the conversation drawn again,
// the contact lists), timed together. One conversation is open and its contact keeps writing.
void profile_received_text_whole(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  const std::int32_t was_open = w.window->current_contact_id();
  std::size_t drawn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_backend();
    std::int32_t sender = -1;
    auto polled = w.incoming_text(kProfileContacts, &sender);
    w.window->set_current_contact_id(sender);
    w.window->clear_record();
    state.ResumeTiming();
    ui::apply_mailbox_poll_result(w.state, w.ref, w.services, std::move(polled));
    w.run_fills();
    state.PauseTiming();
    drawn += w.window->write_count(window::WindowProperty::message_rows) > 0;
    state.ResumeTiming();
  }
  w.window->set_current_contact_id(was_open);
  if (drawn != static_cast<std::size_t>(state.iterations())) return state.SkipWithError("a received text drew nothing");
  state.counters["rows"] = static_cast<double>(w.window->message_rows().size());
}

// The fill bodies alone that a real received text of the open conversation leaves: the results
// tick that stores it runs untimed, then both fills it asked for are timed together (after the
// tick's writes, where the isolated fill bodies below find their caches current).
void profile_received_text_fills(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  const std::int32_t was_open = w.window->current_contact_id();
  std::size_t drawn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_backend();
    std::int32_t sender = -1;
    auto polled = w.incoming_text(kProfileContacts, &sender);
    w.window->set_current_contact_id(sender);
    ui::apply_mailbox_poll_result(w.state, w.ref, w.services, std::move(polled));
    w.window->clear_record();
    state.ResumeTiming();
    w.run_fills();
    state.PauseTiming();
    drawn += w.window->write_count(window::WindowProperty::message_rows) > 0;
    state.ResumeTiming();
  }
  w.window->set_current_contact_id(was_open);
  if (drawn != static_cast<std::size_t>(state.iterations())) return state.SkipWithError("a received text drew nothing");
  state.counters["rows"] = static_cast<double>(w.window->message_rows().size());
}

// The fill bodies a received text of the open conversation leaves, asked for as its poll result
// asks: `which` 0 the conversation drawn again (the first), 1 the contact lists (the second). Each
// contact's conversation is the open one in turn.
void profile_received_text_fill(benchmark::State& state, int which) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  std::vector<std::int32_t> ids;
  for (const auto& c : w.state.address_book.borrow()->contacts) ids.push_back(c.id);
  const std::int32_t was_open = w.window->current_contact_id();
  std::size_t next = 0, drawn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::int32_t open = ids[next++ % ids.size()];
    w.window->set_current_contact_id(open);
    (void)ui::defer_window_fills(w.state, w.services, open);
    if (which == 1) ui::run_deferred_window_fills(w.state, w.ref, w.services);
    w.window->clear_record();
    state.ResumeTiming();
    ui::run_deferred_window_fills(w.state, w.ref, w.services);
    state.PauseTiming();
    drawn += w.window->write_count(which == 0 ? window::WindowProperty::message_rows
                                              : window::WindowProperty::contact_rows) > 0;
    w.run_fills();
    state.ResumeTiming();
  }
  w.window->set_current_contact_id(was_open);
  if (drawn != static_cast<std::size_t>(state.iterations())) return state.SkipWithError("a fill drew nothing");
  state.counters["rows"] = static_cast<double>(w.window->message_rows().size());
}

void profile_dispatch_tick(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  for (auto _ : state) {
    state.PauseTiming();
    w.forget_requests();
    w.fresh_backend();
    state.ResumeTiming();
    ui::dispatch_pending_messages(w.state, w.ref, w.services);
  }
}

void profile_roster_tick(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  for (auto _ : state) {
    state.PauseTiming();
    w.fresh_backend();
    state.ResumeTiming();
    ui::queue_periodic_roster_refresh(w.state);
  }
}

void profile_contact_list(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  auto book = w.state.address_book.borrow();
  const auto loads = groups::group_channel_history_loads();
  for (auto _ : state) w.services.refresh_contact_lists(*w.window, *book, &w.store());
  state.counters["group_history_loads"] = static_cast<double>(groups::group_channel_history_loads() - loads);
}

void profile_group_list(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  auto book = w.state.address_book.borrow();
  for (auto _ : state) w.views.refresh_group_list(*w.window, *book, &w.store());
}

// Opening a conversation through the window's callback: the pane and its 1,000 rows.
void profile_open_chat(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  std::int32_t ids[2] = {-1, -1};
  {
    auto book = w.state.address_book.borrow();
    ids[0] = book->contacts[0].id;
    ids[1] = book->contacts[1 % book->contacts.size()].id;
  }
  std::size_t n = 0;
  const auto rows_opened = secure_store::local_message_rows_opened();
  for (auto _ : state) ui::open_chat(w.state, w.ref, w.services, ids[n++ % 2]);
  state.counters["rows"] = static_cast<double>(w.window->message_rows().size());
  state.counters["message_rows_opened"] =
      static_cast<double>(secure_store::local_message_rows_opened() - rows_opened);
}

// Sending a text through the window's callback: checked, stored as an intent, the pane redrawn.
void profile_send_text(benchmark::State& state) {
  if (!profile_ready(state)) return;
  auto& w = profile();
  std::int32_t id = -1;
  {
    auto book = w.state.address_book.borrow();
    id = book->contacts[2 % book->contacts.size()].id;
  }
  for (auto _ : state) ui::send_message(w.state, w.ref, w.services, id, "A text typed and sent, ZZZ0.");
}

// One timed run of a body per repetition: the repetitions' spread is the body's.
double percentile(const std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

benchmark::internal::Benchmark* body(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(brisel::bench::fixture_size<int>(40, 2))
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
      ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(pump_tick)->Unit(benchmark::kMillisecond);
BENCHMARK(ack_windows_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(rich_pumps_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(eligibility_checks_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(dispatch_tick)->Unit(benchmark::kMillisecond);
BENCHMARK(retry_ready_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(contacts_refresh)->Unit(benchmark::kMillisecond);
BENCHMARK(open_conversation)->Unit(benchmark::kMillisecond);
[[maybe_unused]] benchmark::internal::Benchmark* const kBodies[] = {
    body(benchmark::RegisterBenchmark("pump_tick_body", pump_tick)),
    body(benchmark::RegisterBenchmark("pump_tick_planned_body", pump_tick_planned)),
    body(benchmark::RegisterBenchmark("plan_applied_body", plan_applied)),
    body(benchmark::RegisterBenchmark("dispatch_tick_body", dispatch_tick)),
    body(benchmark::RegisterBenchmark("contacts_refresh_body", contacts_refresh)),
    body(benchmark::RegisterBenchmark("open_conversation_body", open_conversation)),
    body(benchmark::RegisterBenchmark("profile/pump_tick_body", [](benchmark::State& s) { profile_pump_tick(s, true); })),
    body(benchmark::RegisterBenchmark("profile/pump_tick_pass_inside_body",
                                      [](benchmark::State& s) { profile_pump_tick(s, false); })),
    body(benchmark::RegisterBenchmark("profile/results_tick_plan_body", profile_results_plan)),
    body(benchmark::RegisterBenchmark("profile/results_tick_received_text_body", profile_results_received_text)),
    body(benchmark::RegisterBenchmark("profile/received_text_whole_body", profile_received_text_whole)),
    body(benchmark::RegisterBenchmark("profile/received_text_fills_body", profile_received_text_fills)),
    body(benchmark::RegisterBenchmark("profile/received_text_redraw_body",
                                      [](benchmark::State& s) { profile_received_text_fill(s, 0); })),
    body(benchmark::RegisterBenchmark("profile/received_text_lists_body",
                                      [](benchmark::State& s) { profile_received_text_fill(s, 1); })),
    body(benchmark::RegisterBenchmark("profile/dispatch_tick_body", profile_dispatch_tick)),
    body(benchmark::RegisterBenchmark("profile/roster_tick_body", profile_roster_tick)),
    body(benchmark::RegisterBenchmark("profile/contact_list_body", profile_contact_list)),
    body(benchmark::RegisterBenchmark("profile/group_list_body", profile_group_list)),
    body(benchmark::RegisterBenchmark("profile/open_chat_body", profile_open_chat)),
    body(benchmark::RegisterBenchmark("profile/send_text_body", profile_send_text)),
};

}  // namespace

// Exits 1 when a benchmark ends with an error (bench/bench_errors.hpp).
int main(int argc, char** argv) { return zantle::bench::benchmark_main(argc, argv); }
