#pragma once
// Reads or writes of one job at once: all run to their end (one failing does not cut the others
// short) and their outcomes come back in position order.
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "src/mailbox/limits.hpp"

namespace zantle::mailbox {

// `n` operations at once, made by `op(i)`. (The operations are made here rather than passed in:
// g++ 12 destroys awaitables held in a temporary array across a co_await twice.) A cancellation of
// the caller stops them all and is reported (operation_aborted) once all have ended, so none
// outlives the caller's frame on another thread.
template <class T>
boost::asio::awaitable<std::vector<T>> join_each(std::size_t n,
                                                 std::function<boost::asio::awaitable<T>(std::size_t)> op) {
  struct Outcomes {
    std::vector<std::optional<T>> values;
    std::vector<std::exception_ptr> errors;
  };
  auto out = std::make_shared<Outcomes>();
  out->values.resize(n);
  out->errors.resize(n);
  brisel::detail::TaskGroup ops(co_await boost::asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i) {
    ops.spawn([](boost::asio::awaitable<T> one, std::shared_ptr<Outcomes> o, std::size_t at)
                  -> boost::asio::awaitable<void> {
      try {
        o->values[at].emplace(co_await std::move(one));
      } catch (...) {
        o->errors[at] = std::current_exception();
      }
    }(op(i), out, i));
  }
  co_await ops.finish_all(/*stop_children=*/true);
  for (const auto& e : out->errors) {
    if (e) std::rethrow_exception(e);
  }
  std::vector<T> values;
  values.reserve(n);
  for (auto& v : out->values) values.push_back(std::move(*v));
  co_return values;
}

// The items of one batch job by slot: `by_slot` holds the positions of each slot's items, slots in
// the order they first appear; an item `refused` names an error for is left out, its error kept.
struct SlotBatch {
  std::vector<std::optional<std::string>> errors;
  std::vector<std::vector<std::size_t>> by_slot;

  template <class SlotOf, class Refused>
  SlotBatch(std::size_t n, SlotOf slot_of, Refused refused) : errors(n) {
    std::array<std::optional<std::size_t>, kMailboxMessageSlots> group_of{};
    for (std::size_t i = 0; i < n; ++i) {
      if (auto error = refused(i)) {
        errors[i] = std::move(*error);
        continue;
      }
      auto& group = group_of[slot_of(i)];
      if (!group) {
        group = by_slot.size();
        by_slot.emplace_back();
      }
      by_slot[*group].push_back(i);
    }
  }
  // After a failed close of the batch's record, every item that reached the record carries the
  // close's error: `close_failed` alone, or `both_failed` after the item's own error.
  void record_close_failure(const std::string& close_error, std::string_view close_failed,
                            std::string_view both_failed) {
    for (const auto& group : by_slot) {
      for (const std::size_t i : group) {
        auto& e = errors[i];
        e = e ? fmt::format(fmt::runtime(both_failed), *e, close_error) : fmt::format(fmt::runtime(close_failed), close_error);
      }
    }
  }
  // One outcome an item, in position order: its error, or success.
  std::vector<brisel::Result<void, std::string>> outcomes() {
    std::vector<brisel::Result<void, std::string>> out;
    out.reserve(errors.size());
    for (auto& e : errors) {
      out.push_back(e ? brisel::Result<void, std::string>(brisel::Err(std::move(*e))) : brisel::Result<void, std::string>{});
    }
    return out;
  }
};

}  // namespace zantle::mailbox
