// The two delivery timers' bodies over one device with 100 verified contacts, every pair Ready (MLS
// group, rich codes, negotiation carried), and 1,000 sealed deliveries waiting in its outbox, 10 for
// each contact: one tick of the secure-delivery pump and one of the pending-message dispatcher,
// against the outbox read the pump is built around (retry_ready_deliveries alone). Three of the pump
// tick's parts run on their own as well (acknowledgement windows, rich sessions, eligibility checks),
// to show where a tick's time goes. The contact list's refresh (every contact's session test, the
// roster rows) and the opening of one conversation run over the same device too. The `_body` runs
// time each body alone, once a repetition, and report its p50, p95 and slowest run: a body on the
// window's thread must stay within a frame.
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
#include <utility>

#include <fmt/format.h>

#include <benchmark/benchmark.h>

#include "bench/bench_errors.hpp"
#include "bench/bench_smoke.hpp"
#include "bench/rich_mesh_fixture.hpp"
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
    window->set_current_contact_id(1);
    fresh_backend();
  }

  // A new, empty queue and schedule (the old ones and their commands are dropped).
  void fresh_backend() {
    BackendHandle handle;
    handle.queue = std::make_shared<BackendQueue>();
    handle.schedule = std::make_shared<MailboxSchedule>();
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
    body(benchmark::RegisterBenchmark("dispatch_tick_body", dispatch_tick)),
    body(benchmark::RegisterBenchmark("contacts_refresh_body", contacts_refresh)),
    body(benchmark::RegisterBenchmark("open_conversation_body", open_conversation)),
};

}  // namespace

// Exits 1 when a benchmark ends with an error (bench/bench_errors.hpp).
int main(int argc, char** argv) { return zantle::bench::benchmark_main(argc, argv); }
