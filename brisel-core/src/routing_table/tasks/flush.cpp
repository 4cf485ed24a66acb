// The flush and the statistics roll-ups of the routing table's periodic tasks.
#include "brisel-core/src/routing_table/route_spec_store/route_test_store.hpp"
#include "brisel-core/src/routing_table/tasks/routing_table_tasks.hpp"

namespace brisel {

boost::asio::awaitable<void> flush_task_routine(RoutingTable& table) { co_await table.flush(); }

void rolling_transfers_task_routine(RoutingTable& table, Timestamp last_ts, Timestamp cur_ts) {
  table.roll_transfers(last_ts, cur_ts);
  if (auto store = table.route_test_store()) store->roll_transfers(last_ts, cur_ts);
}

void update_state_stats_task_routine(RoutingTable& table) { table.update_state_stats(); }

void rolling_answers_task_routine(RoutingTable& table, Timestamp cur_ts) {
  table.roll_answers(cur_ts);
  if (auto store = table.route_test_store()) store->roll_answers(cur_ts);
}

void kick_buckets_task_routine(RoutingTable& table, Timestamp cur_ts) {
  const auto queued = table.take_kick_queue();
  const auto keep = table.kick_keep_sets(cur_ts);
  table.kick_buckets(queued, keep);
}

}  // namespace brisel
