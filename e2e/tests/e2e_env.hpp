#pragma once
// What the scenario tests take from the environment: the network size (ZANTLE_E2E_NODES), where a
// run keeps its files (ZANTLE_E2E_RUN, default a fresh folder under /tmp) and its screenshots
// (ZANTLE_E2E_SHOTS, default <run>/shots), and whether a passing run keeps its folder
// (ZANTLE_E2E_KEEP=1).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/harness/test_network.hpp"

namespace zantle::e2e {

inline std::size_t e2e_env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 && n < 200 ? static_cast<std::size_t>(n) : fallback;
}

inline NetworkOptions e2e_network_options(const std::string& test, std::size_t default_nodes, std::size_t apps) {
  NetworkOptions o;
  o.plain_nodes = e2e_env_size("ZANTLE_E2E_NODES", default_nodes);
  o.apps = apps;
  const char* run = std::getenv("ZANTLE_E2E_RUN");
  const std::filesystem::path base = run && *run ? std::filesystem::path(run) : std::filesystem::temp_directory_path();
  o.run_folder = base / ("zantle-e2e-" + std::to_string(::getpid()) + "-" + test);
  o.node_program = ZANTLE_E2E_NODE_PROGRAM;
  o.app_program = ZANTLE_E2E_APP_PROGRAM;
  return o;
}

inline std::filesystem::path e2e_shots_folder(const NetworkOptions& o) {
  const char* shots = std::getenv("ZANTLE_E2E_SHOTS");
  return shots && *shots ? std::filesystem::path(shots) : o.run_folder / "shots";
}

inline bool e2e_keep_run() {
  const char* keep = std::getenv("ZANTLE_E2E_KEEP");
  return keep && std::string(keep) == "1";
}

}  // namespace zantle::e2e
