#pragma once
// The delivery pump's outbox pass: which retry-ready deliveries go out and which acknowledgement
// windows are asked for. Working that out reads every due delivery's receipt, intent and session
// records from the store (hundreds of sealed rows in a busy outbox), so the pump hands it to the
// planner's thread, which reads the same database through a read-only connection of its own; the
// UI thread then only matches the plan against its in-flight requests and queues the commands.
// Reading only, the planner can never write state the UI thread's connection is changing at the
// same time (the MLS provider is one row, read, changed and written back by the UI thread).
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/conversations/conversation_receiver.hpp"
#include "src/records/contacts.hpp"
#include "src/records/delivery.hpp"
#include "src/secure_store/delivery.hpp"
#include "src/secure_store/store.hpp"

namespace zantle::ui {

// A contact as seen for one of its active devices, with the contact's own ID.
struct PlanView {
  std::int32_t contact_id = -1;
  SavedContact view;
};

struct PlannedSend {
  std::string conversation_id;
  std::string peer_device_id;
  std::uint16_t slot = 0;
  std::string message_id;
  brisel::Bytes packet;
};

struct PlannedAckWindow {
  std::int32_t contact_id = -1;
  std::string conversation_id;
  std::vector<std::uint16_t> slots;
};

struct DeliveryPlan {
  // Whose book the plan was made from: a plan of another identity or device is dropped.
  std::string identity_id;
  std::string device_id;
  // False when the outbox could not be listed (nothing else is planned then).
  bool listed = false;
  // In the outbox's order (peer, then slot), so same-second texts leave in the order written.
  std::vector<PlannedSend> sends;
  // In the views' order.
  std::vector<PlannedAckWindow> acks;
  // Rows the listing could not read or that failed one of its checks: the pump sets them aside
  // so that they stop holding their slots.
  std::vector<secure_store::OutboxRowKey> damaged;
};

// The pass itself, over any store connection: the due deliveries whose view's target is their
// peer device and that are still eligible, then each view's acknowledgement window (a delivery
// checked for sending keeps its answer). `privacy`: the settings read for this tick, when read.
DeliveryPlan plan_outbox_deliveries(const AddressBook& book, const std::vector<PlanView>& views,
                                    secure_store::SecureStore& store, AttachmentServices& attachments,
                                    GroupEvents& groups, const Privacy* privacy, std::uint64_t now_unix);

// What the planner's thread is given for one pass.
struct DeliveryPlanJob {
  std::filesystem::path database;
  brisel::SecretBytes key;
  AddressBook book;
  std::vector<PlanView> views;
  std::optional<Privacy> privacy;
  std::uint64_t now_unix = 0;
  std::shared_ptr<AttachmentServices> attachments;
  std::shared_ptr<GroupEvents> groups;
};

// One thread making one plan at a time. A pass is started only while none is running or waiting
// to be applied, so pump ticks never overlap: a tick that finds one still running leaves the
// outbox to the next tick.
class DeliveryPlanner {
 public:
  DeliveryPlanner();
  ~DeliveryPlanner();
  DeliveryPlanner(const DeliveryPlanner&) = delete;
  DeliveryPlanner& operator=(const DeliveryPlanner&) = delete;

  // True while a pass runs or its plan waits to be taken.
  bool busy() const;
  // False (and nothing started) while busy.
  bool start(DeliveryPlanJob job);
  // The finished plan, once; none while the pass runs.
  std::optional<DeliveryPlan> take();
  // Blocks until the running pass (if any) has finished; for tests and benchmarks.
  void wait_finished();
  // The passes made so far.
  std::uint64_t passes() const;
  // False while the last pass could not open the planner's own connection to the store: the pump
  // then makes its passes itself rather than never sending, and still hands the planner the next
  // one, which opens the connection anew.
  bool can_read() const;
  // Why that open failed (the store's error text); empty while the planner reads.
  std::string read_error() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::optional<DeliveryPlanJob> job_;
  std::optional<DeliveryPlan> plan_;
  bool running_ = false;
  bool stop_ = false;
  std::uint64_t passes_ = 0;
  bool unreadable_ = false;
  std::string read_error_;
  // The planner's own connection, kept while the database and its key stay the same (thread only).
  std::optional<secure_store::SecureStore> store_;
  std::filesystem::path store_path_;
  std::string logged_error_;  // thread only
  std::thread thread_;
};

// The database file behind an open store; none for a store that has no file.
std::optional<std::filesystem::path> store_database_path(const secure_store::SecureStore& store);

}  // namespace zantle::ui
