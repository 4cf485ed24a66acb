/*
 * Keeps two process-wide stores: a mutex-guarded set of texts, and a facility table published
 * through one shared pointer. Registering and unregistering both go through update_table, which
 * edits a private copy and swaps it in. A reader holding an older snapshot therefore sees it
 * unchanged while newer tables replace it.
 */
#include "brisel-core/src/logging/log_key.hpp"

#include <atomic>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

namespace brisel {
namespace {

struct InternSet {
  std::mutex mutex;
  // Node-based: stored strings never move.
  std::unordered_set<std::string> texts;
};

InternSet& intern_set() {
  static auto* set = new InternSet();  // never freed: interned texts live as long as the process
  return *set;
}

std::shared_ptr<const LogFacilityTable>& table_slot() {
  static std::shared_ptr<const LogFacilityTable> slot = std::make_shared<const LogFacilityTable>();
  return slot;
}

// Copy-and-swap: writers never change a published table; a writer that lost a race retries
// from the newer table.
template <class Change>
void update_table(Change&& change) {
  auto& slot = table_slot();
  auto snapshot = std::atomic_load(&slot);
  for (;;) {
    auto copy = std::make_shared<LogFacilityTable>(*snapshot);
    change(*copy);
    std::shared_ptr<const LogFacilityTable> next = std::move(copy);
    // On failure the exchange loads the current table into snapshot, so the next round copies that
    // one. The change can therefore run more than once and must modify nothing but the table it is
    // given.
    if (std::atomic_compare_exchange_strong(&slot, &snapshot, next)) return;
  }
}

}  // namespace

std::string_view intern_text(std::string_view text) {
  auto& set = intern_set();
  std::lock_guard lock(set.mutex);
  auto [it, inserted] = set.texts.emplace(text);
  return *it;
}

std::string_view make_log_key(std::string_view program_name, std::string_view namespace_) {
  if (namespace_.empty()) return intern_text(program_name);
  return intern_text(fmt::format("{}|{}", program_name, namespace_));
}

const LogFacilityMap& default_log_facility_map() {
  static const LogFacilityMap map = [] {
    LogFacilityMap m;
    for (const char* name : {"attach", "corectx", "compression", "registry", "brisel_core", "brisel_tools",
                             "brisel_core::*", "brisel_tools::*"}) {
      m[name] = {"#common", "#brisel"};
    }
    return m;
  }();
  return map;
}

Result<void, BriselAPIError> register_log_facilities(std::string_view log_key,
                                                     const std::vector<std::vector<LogFacility>>& declarations) {
  update_table([&](LogFacilityTable& table) {
    auto it = table.find(log_key);
    // A key that is already present keeps its map, so registering again merges into it and removes
    // nothing.
    if (it == table.end()) it = table.emplace(std::string(log_key), default_log_facility_map()).first;
    for (const auto& list : declarations) {
      for (const auto& facility : list) {
        // Indexing creates an empty tag set for a new name; for a known name, such as one of the
        // defaults, the tags are added to those it has, and the set drops duplicates.
        auto& tags = it->second[facility.name];
        tags.insert("#brisel");
        tags.insert(facility.tags.begin(), facility.tags.end());
      }
    }
  });
  return {};
}

Result<void, BriselAPIError> unregister_log_facilities(std::string_view log_key) {
  update_table([&](LogFacilityTable& table) {
    if (auto it = table.find(log_key); it != table.end()) table.erase(it);
  });
  return {};
}

std::shared_ptr<const LogFacilityTable> log_facility_table() { return std::atomic_load(&table_slot()); }

}  // namespace brisel
