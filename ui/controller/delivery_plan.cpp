/*
 * Works out which stored deliveries are due to be sent and which acknowledgement windows the pairs
 * need. The calculation runs on whatever store it is given, and the planner runs it on a thread of
 * its own through a separate read-only connection. Jobs, plans and flags pass between the threads
 * under one mutex, while the connection is used by the planner's thread. The order of calls is
 * start, then take: a new job is refused until the earlier plan has been collected.
 */
#include "ui/controller/delivery_plan.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <utility>

#include "brisel-tools/src/log.hpp"
#include "src/conversations/messaging_targets.hpp"
#include "src/conversations/own_history_route.hpp"
#include "src/conversations/send_checks.hpp"
#include "src/secure_store/delivery.hpp"

namespace zantle::ui {

// A plan whose `listed` is false means that the outbox could not be read, not that it was empty.
DeliveryPlan plan_outbox_deliveries(const AddressBook& book, const std::vector<PlanView>& views,
                                    secure_store::SecureStore& store, AttachmentServices& attachments,
                                    GroupEvents& groups, const Privacy* privacy, std::uint64_t now_unix) {
  DeliveryPlan plan;
  plan.identity_id = book.identity_id;
  plan.device_id = book.device_id;
  // One listing of every unexpired delivery serves the sends (the due ones) and the acknowledgement
  // windows (each pair's own), in the order the outbox gives them.
  auto listed = secure_store::retry_ready_deliveries(store, static_cast<std::int64_t>(now_unix), false, std::nullopt);
  if (!listed) return plan;
  plan.listed = true;
  for (const auto& skipped : listed->skipped) plan.damaged.push_back(skipped.key);
  // Each target is worked out on first use and kept, errors included, so a pair with many
  // deliveries is resolved once.
  std::vector<std::optional<TargetResult<MessagingTarget>>> targets(views.size());
  const auto target_of = [&](std::size_t i) -> const TargetResult<MessagingTarget>& {
    if (!targets[i]) targets[i].emplace(messaging_target_for_contact(book, views[i].view));
    return *targets[i];
  };
  // Each contact's shared state is read once for all its deliveries, and a delivery checked for
  // sending is not checked again for its acknowledgement window.
  std::map<std::size_t, DeliveryEligibility> eligibility;
  // try_emplace builds a checker only for a new index. Map nodes do not move, so the returned
  // reference stays valid while checkers for other pairs are added.
  const auto checker_for = [&](std::size_t i) -> DeliveryEligibility& {
    return eligibility.try_emplace(i, book, views[i].view, store, attachments, groups, privacy).first->second;
  };
  for (const auto& d : listed->deliveries) {
    // With now_unix at 1000, a delivery set for 1000 goes on and one set for 1001 is passed over.
    // It still stays in the listing that the acknowledgement windows read.
    if (d.next_attempt_at > static_cast<std::int64_t>(now_unix)) continue;
    const auto view = std::find_if(views.begin(), views.end(), [&](const PlanView& v) {
      return v.view.conversation_id == d.delivery.conversation_id;
    });
    if (view == views.end()) continue;
    const auto i = static_cast<std::size_t>(view - views.begin());
    const auto& target = target_of(i);
    // A delivery made for a device other than the pair's present peer device is not planned.
    if (!target || target->peer_device.body.device_id != d.delivery.peer_device_id) continue;
    auto current = checker_for(i).delivery_still_eligible(d.delivery);
    if (!current || !*current) continue;
    plan.sends.push_back(PlannedSend{d.delivery.conversation_id, d.delivery.peer_device_id, d.slot,
                                     d.delivery.message_id, d.delivery.packet});
  }
  // Goes over the views and not the deliveries, so a pair with nothing due to send still has its
  // window worked out.
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto& target = target_of(i);
    if (!target) continue;
    auto window = acknowledgement_window(book, views[i].view, store, *target, listed->deliveries, checker_for(i));
    if (!window || window->empty()) continue;
    plan.acks.push_back(PlannedAckWindow{views[i].contact_id, views[i].view.conversation_id, std::move(*window)});
  }
  return plan;
}

// Finds the file that a second connection can open. SQLite has no file name for an in-memory or
// temporary database, so such a store yields nothing.
std::optional<std::filesystem::path> store_database_path(const secure_store::SecureStore& store) {
  if (!store.db.is_open()) return std::nullopt;
  const char* name = sqlite3_db_filename(store.db.handle(), "main");
  if (!name || !*name) return std::nullopt;
  return std::filesystem::path(name);
}

namespace {

// A read-only connection to the store's database under the same key. Writes are refused by SQLite
// itself, so a check that tried one would fail rather than race the UI thread's connection.
secure_store::StoreResult<secure_store::SecureStore> open_reading_store(const std::filesystem::path& path,
                                                                        const brisel::SecretBytes& key) {
  // NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not use it at
  // once.
  auto db = brisel::sqlite::Database::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return brisel::Err(secure_store::describe_store_error("Could not open the store to read", db.error()));
  if (auto r = db->set_busy_timeout(secure_store::kBusyTimeoutMs); !r) {
    return brisel::Err(secure_store::describe_store_error("Could not set the reading connection's wait", r.error()));
  }
  for (const char* pragma : {"PRAGMA query_only = ON", "PRAGMA temp_store = MEMORY", "PRAGMA trusted_schema = OFF"}) {
    if (auto r = db->exec(pragma); !r) {
      return brisel::Err(secure_store::describe_store_error("Could not set up the reading connection", r.error()));
    }
  }
  return secure_store::SecureStore{key.clone(), std::move(*db)};
}

}  // namespace

// run() may begin before the constructor returns, so the members it uses must be declared ahead of
// thread_.
DeliveryPlanner::DeliveryPlanner() : thread_([this] { run(); }) {}

// A pass under way is finished first, because run() looks at stop_ only between jobs. A job not
// yet picked up is dropped.
DeliveryPlanner::~DeliveryPlanner() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// An uncollected plan counts as busy, so this stays true after a pass until take() is called.
bool DeliveryPlanner::busy() const {
  std::lock_guard lock(mutex_);
  return running_ || job_.has_value() || plan_.has_value();
}

bool DeliveryPlanner::start(DeliveryPlanJob job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || job_ || plan_ || stop_) return false;
    job_.emplace(std::move(job));
    // Set here and not by the thread, so that wait_finished() called right after start() waits for
    // this job.
    running_ = true;
  }
  wake_.notify_one();
  return true;
}

std::optional<DeliveryPlan> DeliveryPlanner::take() {
  std::lock_guard lock(mutex_);
  auto plan = std::move(plan_);
  // Moving from an optional leaves it holding a value, so without this reset busy() would stay
  // true and start() would refuse.
  plan_.reset();
  return plan;
}

void DeliveryPlanner::wait_finished() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return !running_; });
}

std::uint64_t DeliveryPlanner::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

bool DeliveryPlanner::can_read() const {
  std::lock_guard lock(mutex_);
  return !unreadable_;
}

std::string DeliveryPlanner::read_error() const {
  std::lock_guard lock(mutex_);
  return read_error_;
}

void DeliveryPlanner::run() {
  for (;;) {
    std::optional<DeliveryPlanJob> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || job_.has_value(); });
      if (stop_) return;
      job = std::move(job_);
      job_.reset();
    }
    // A connection that could not be opened is opened anew for the next pass.
    std::string read_error;
    // The connection is kept between passes and replaced only when there is none or the path or
    // key differs.
    if (!store_ || store_path_ != job->database || !(store_->key == job->key)) {
      store_.reset();
      store_path_ = job->database;
      if (auto opened = open_reading_store(job->database, job->key)) {
        store_.emplace(std::move(*opened));
      } else {
        read_error = std::move(opened.error());
      }
    }
    // Said once for each failure, not on every tick it lasts.
    if (!read_error.empty() && read_error != logged_error_) {
      BRISEL_WARN("zantle::delivery", "outbox planner: {}; the pump makes its passes itself meanwhile", read_error);
    }
    // A pass that opens its store clears this too, so the same failure is logged again if it comes
    // back later.
    logged_error_ = read_error;
    DeliveryPlan plan;
    // Set before any reading, so a pass without a usable store still names its identity and
    // device.
    plan.identity_id = job->book.identity_id;
    plan.device_id = job->book.device_id;
    if (store_ && job->attachments && job->groups) {
      // One read transaction: every record of the pass comes from the same committed state.
      const bool snapshot = store_->db.exec("BEGIN").has_value();
      plan = plan_outbox_deliveries(job->book, job->views, *store_, *job->attachments, *job->groups,
                                    job->privacy ? &*job->privacy : nullptr, job->now_unix);
      // Ends the transaction only if BEGIN succeeded.
      if (snapshot) (void)store_->db.exec("COMMIT");
    }
    // The job is released before the result is announced, so whoever wakes in wait_finished()
    // finds this thread done with the job's services.
    job.reset();
    {
      std::lock_guard lock(mutex_);
      // The results change under one lock, so no caller sees running_ false while the plan is
      // still missing.
      unreadable_ = !store_.has_value();
      read_error_ = std::move(read_error);
      plan_.emplace(std::move(plan));
      running_ = false;
      ++passes_;
    }
    finished_.notify_all();
  }
}

}  // namespace zantle::ui
