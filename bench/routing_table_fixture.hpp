#pragma once
// What the routing-table and route-store benchmarks share: a runtime for one operation at a time, a
// user-secret store held in memory, and a started routing table over scratch files.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/testing/memory_user_secrets.hpp"
#include "brisel-core/testing/run_to_end.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::bench {

// Runs `aw` to its end on a context of its own; an exception it throws reaches the caller.
template <class T>
T run_awaitable(boost::asio::awaitable<T> aw) {
  return testing::run_to_end(std::move(aw));
}

inline void run_awaitable(boost::asio::awaitable<void> aw) { testing::run_to_end(std::move(aw)); }

// Removes the scratch folders "<folder>-<pid>" under the temporary directory whose process is gone:
// a run that was killed, or ended before its destructors ran, leaves its folder behind.
inline void remove_stale_scratch_folders(std::string_view folder) {
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  const std::string prefix = fmt::format("{}-", folder);
  std::filesystem::directory_iterator it(tmp, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string pid = name.substr(prefix.size());
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code alive;
    if (std::filesystem::exists(std::filesystem::path("/proc") / pid, alive) || alive) continue;
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
  }
}

// A routing table started over a table store in this process's folder `folder` under the temporary
// directory; stopped and its files removed when it goes (also when its start throws), and folders
// of the same name left by processes that are gone are removed first. Node references taken from
// it must go first.
struct ScratchRoutingTable {
  std::filesystem::path dir;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<RoutingTable> table;

  ScratchRoutingTable(std::string_view folder, const std::string& program_name)
      : dir(std::filesystem::temp_directory_path() / fmt::format("{}-{}", folder, ::getpid())) {
    remove_stale_scratch_folders(folder);
    std::filesystem::remove_all(dir);
    try {
      auto config = std::make_shared<BriselConfig>(new_default_config(program_name, "", "", dir.string()));
      config->table_store.directory = (dir / "tables").string();
      registry.emplace(BriselStartupOptions{UpdateCallback{}, config});
      registry->register_component<Crypto>();
      registry->register_with<TableStore>(
          TableStoreOptions{std::make_shared<brisel::testing::MemoryUserSecrets>(), [] { return std::uint64_t{1}; }});
      registry->register_with<RoutingTable>(RoutingTableOptions{});
      (void)run_awaitable(registry->lookup<TableStore>()->init());
      table = registry->lookup<RoutingTable>();
      (void)run_awaitable(table->init());
    } catch (...) {
      // No destructor runs for a half-built fixture: its folder goes here.
      table.reset();
      if (registry) registry->release_components();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      throw;
    }
  }
  ~ScratchRoutingTable() {
    run_awaitable(table->terminate());
    run_awaitable(registry->lookup<TableStore>()->terminate());
    table.reset();
    registry->release_components();
    std::filesystem::remove_all(dir);
  }
  ScratchRoutingTable(const ScratchRoutingTable&) = delete;
  ScratchRoutingTable& operator=(const ScratchRoutingTable&) = delete;
};

}  // namespace brisel::bench
