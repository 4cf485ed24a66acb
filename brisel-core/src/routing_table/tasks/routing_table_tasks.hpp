#pragma once
// The routing table's five periodic tasks ("flush_task" 30 s, "rolling_transfers_task" 1 s,
// "update_state_stats_task" 1 s, "rolling_answers_task" 60 s, "kick_buckets_task" 1 s) and their
// routines: the flush, the statistics roll-ups and the bucket kicks.
#include <array>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-tools/src/tick_task.hpp"

namespace brisel {

using RoutingTableRoutine = TickTask<std::string>::Routine;

// The routines in task order: flush, rolling transfers, update state stats, rolling answers,
// kick buckets.
struct RoutingTableTaskRoutines {
  RoutingTableRoutine flush;
  RoutingTableRoutine rolling_transfers;
  RoutingTableRoutine update_state_stats;
  RoutingTableRoutine rolling_answers;
  RoutingTableRoutine kick_buckets;
};

// The routines on the routing table found in the registry at each run.
RoutingTableTaskRoutines routing_table_task_routines(BriselComponentRegistry registry);

// Saves the table and the route store (each failure is logged by the flush itself).
boost::asio::awaitable<void> flush_task_routine(RoutingTable& table);
// Closes one transfer interval of the table, of every entry and its routes, and of the route store.
void rolling_transfers_task_routine(RoutingTable& table, Timestamp last_ts, Timestamp cur_ts);
// Publishes each entry's last completed state summary, once.
void update_state_stats_task_routine(RoutingTable& table);
// Closes one answer span of every entry and of the route store.
void rolling_answers_task_routine(RoutingTable& table, Timestamp cur_ts);
// Kicks the queued buckets, sparing per kind the 16 Reliable and 8 Unreliable DHT-capable nodes
// closest to the own id found from the last bucket down.
void kick_buckets_task_routine(RoutingTable& table, Timestamp cur_ts);

class RoutingTableTaskSet final : public RoutingTableTasks {
 public:
  // `clock`: the monotonic clock that decides when a task is due (steady clock when empty).
  RoutingTableTaskSet(BriselComponentRegistry registry, RoutingTableTaskRoutines routines, MonotonicClock clock = {});

  boost::asio::awaitable<ComponentResult> tick() override;
  boost::asio::awaitable<ComponentResult> tick_kick() override;
  // Stops each task in order; a task that does not stop is logged and the next one follows.
  boost::asio::awaitable<void> stop() override;

 private:
  BriselComponentRegistry registry_;
  std::array<TickTask<std::string>, 5> tasks_;
};

// The factory of the task set the table uses by default.
RoutingTableTasksFactory routing_table_tasks_factory(MonotonicClock clock = {});

}  // namespace brisel
