#include "brisel-core/src/routing_table/tasks/routing_table_tasks.hpp"

#include <string_view>

#include "brisel-core/src/logging/log_key.hpp"

namespace brisel {
namespace {

constexpr std::string_view kRoutingTableTasksTarget = "rtab";

struct TaskText {
  std::string_view name;
  std::uint32_t period_secs;
  std::string_view stopping;
  std::string_view not_stopped;
};
constexpr std::array<TaskText, 5> kTasks{{
    {"flush_task", 30, "stopping flush task", "flush_task not stopped: {}"},
    {"rolling_transfers_task", 1, "stopping rolling transfers task", "rolling_transfers_task not stopped: {}"},
    {"update_state_stats_task", 1, "stopping update state stats task", "update_state_stats_task not stopped: {}"},
    {"rolling_answers_task", 60, "stopping rolling answers task", "rolling_answers_task not stopped: {}"},
    {"kick_buckets_task", 1, "stopping kick buckets task", "kick_buckets_task not stopped: {}"},
}};

using RunResult = Result<void, std::string>;

// A routine that finds the table at each run; the table outlives its started tasks.
template <class F>
RoutingTableRoutine on_table(BriselComponentRegistry registry, F f) {
  return [registry = std::move(registry), f](StopToken, Timestamp last, Timestamp now) -> boost::asio::awaitable<RunResult> {
    auto table = registry.lookup<RoutingTable>();
    if (!table) log_expect_failed(kOptionUnwrapMessage);
    co_await f(*table, last, now);
    co_return RunResult{};
  };
}

std::array<TickTask<std::string>, 5> make_tasks(const MonotonicClock& clock) {
  return {TickTask<std::string>(std::string(kTasks[0].name), kTasks[0].period_secs, clock),
          TickTask<std::string>(std::string(kTasks[1].name), kTasks[1].period_secs, clock),
          TickTask<std::string>(std::string(kTasks[2].name), kTasks[2].period_secs, clock),
          TickTask<std::string>(std::string(kTasks[3].name), kTasks[3].period_secs, clock),
          TickTask<std::string>(std::string(kTasks[4].name), kTasks[4].period_secs, clock)};
}

}  // namespace

RoutingTableTaskRoutines routing_table_task_routines(BriselComponentRegistry registry) {
  RoutingTableTaskRoutines r;
  r.flush = on_table(registry, [](RoutingTable& t, Timestamp, Timestamp) -> boost::asio::awaitable<void> {
    co_await flush_task_routine(t);
  });
  r.rolling_transfers = on_table(registry, [](RoutingTable& t, Timestamp last, Timestamp now) -> boost::asio::awaitable<void> {
    rolling_transfers_task_routine(t, last, now);
    co_return;
  });
  r.update_state_stats = on_table(registry, [](RoutingTable& t, Timestamp, Timestamp) -> boost::asio::awaitable<void> {
    update_state_stats_task_routine(t);
    co_return;
  });
  r.rolling_answers = on_table(registry, [](RoutingTable& t, Timestamp, Timestamp now) -> boost::asio::awaitable<void> {
    rolling_answers_task_routine(t, now);
    co_return;
  });
  r.kick_buckets = on_table(registry, [](RoutingTable& t, Timestamp, Timestamp now) -> boost::asio::awaitable<void> {
    kick_buckets_task_routine(t, now);
    co_return;
  });
  return r;
}

RoutingTableTaskSet::RoutingTableTaskSet(BriselComponentRegistry registry, RoutingTableTaskRoutines routines,
                                         MonotonicClock clock)
    : registry_(std::move(registry)), tasks_(make_tasks(clock)) {
  tasks_[0].set_routine(std::move(routines.flush));
  tasks_[1].set_routine(std::move(routines.rolling_transfers));
  tasks_[2].set_routine(std::move(routines.update_state_stats));
  tasks_[3].set_routine(std::move(routines.rolling_answers));
  tasks_[4].set_routine(std::move(routines.kick_buckets));
}

boost::asio::awaitable<ComponentResult> RoutingTableTaskSet::tick() {
  for (std::size_t i = 0; i < 4; ++i) {
    if (auto r = co_await tasks_[i].tick(); !r) co_return Err(ComponentError::message(r.error()));
  }
  co_return ComponentResult{};
}

// Ticked only while buckets wait, so its period counts from its last actual run.
boost::asio::awaitable<ComponentResult> RoutingTableTaskSet::tick_kick() {
  if (auto r = co_await tasks_[4].tick(); !r) co_return Err(ComponentError::message(r.error()));
  co_return ComponentResult{};
}

boost::asio::awaitable<void> RoutingTableTaskSet::stop() {
  const std::string key(registry_.log_key());
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    BRISEL_DEBUG_K(kRoutingTableTasksTarget, key, "{}", kTasks[i].stopping);
    if (auto r = co_await tasks_[i].stop(); !r) {
      BRISEL_WARN_K(kRoutingTableTasksTarget, key, fmt::runtime(kTasks[i].not_stopped), r.error());
    }
  }
}

RoutingTableTasksFactory routing_table_tasks_factory(MonotonicClock clock) {
  return [clock](const BriselComponentRegistry& registry) -> std::unique_ptr<RoutingTableTasks> {
    return std::make_unique<RoutingTableTaskSet>(registry, routing_table_task_routines(registry), clock);
  };
}

}  // namespace brisel
