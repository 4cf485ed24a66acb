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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "brisel-core/src/config/brisel_config.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/testing/memory_user_secrets.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::bench {

// Runs `aw` to its end on a context of its own; an exception it throws reaches the caller.
template <class T>
T run_awaitable(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  RuntimeScope scope(io.get_executor());
  std::optional<T> out;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
                        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  return std::move(*out);
}

inline void run_awaitable(boost::asio::awaitable<void> aw) {
  boost::asio::io_context io;
  RuntimeScope scope(io.get_executor());
  boost::asio::co_spawn(io, std::move(aw), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
}

// A routing table started over a table store in this process's folder `folder` under the temporary
// directory; stopped and its files removed when it goes. Node references taken from it must go first.
struct ScratchRoutingTable {
  std::filesystem::path dir;
  std::optional<BriselComponentRegistry> registry;
  std::shared_ptr<RoutingTable> table;

  ScratchRoutingTable(std::string_view folder, const std::string& program_name)
      : dir(std::filesystem::temp_directory_path() / fmt::format("{}-{}", folder, ::getpid())) {
    std::filesystem::remove_all(dir);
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
