// zantle_e2e_demo: the test network with two programs for a person to try (as root). Each program
// runs in its own namespace; with DISPLAY set the windows open there, otherwise each has an Xvfb of
// its own (its display is printed). Enter, Ctrl+C or SIGTERM stops everything and removes what the
// run made.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "e2e/harness/test_network.hpp"

int main() {
  zantle::e2e::NetworkOptions options;
  const char* nodes = std::getenv("ZANTLE_E2E_NODES");
  options.plain_nodes = nodes && std::atoi(nodes) > 0 ? static_cast<std::size_t>(std::atoi(nodes)) : 20;
  options.apps = 2;
  const char* run = std::getenv("ZANTLE_E2E_RUN");
  options.run_folder = std::filesystem::path(run && *run ? run : "/tmp") / ("zantle-demo-" + std::to_string(::getpid()));
  options.keep_run_folder = false;
  options.node_program = ZANTLE_E2E_NODE_PROGRAM;
  options.app_program = ZANTLE_E2E_APP_PROGRAM;
  options.node_log_level = "info";
  const char* display = std::getenv("DISPLAY");
  if (display && *display) options.display = display;
  if (auto reason = zantle::e2e::TestNetwork::unavailable_reason(options)) {
    std::fprintf(stderr, "zantle demo: %s\n", reason->c_str());
    return 2;
  }
  // The stop signals are read from a descriptor beside standard input, not by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zantle::e2e::TestNetwork network(options);
  std::printf("Starting the test network: 1 bootstrap node, %zu nodes, 2 programs (files in %s)\n",
              options.plain_nodes, options.run_folder.c_str());
  std::fflush(stdout);
  int code = 0;
  std::string failed = network.start();
  for (std::size_t i = 0; failed.empty() && i < 2; ++i) failed = network.start_app(i, std::chrono::seconds(90));
  if (!failed.empty()) {
    std::fprintf(stderr, "zantle demo: %s\n", failed.c_str());
    code = 1;
  } else {
    for (const auto& app : network.apps()) {
      std::printf("%s: display %s, ZANTLE_HOME %s, log %s\n", app.name.c_str(), app.display.c_str(),
                  app.home.c_str(), app.log.c_str());
    }
    const bool interactive = ::isatty(0) == 1;
    std::printf(interactive ? "Running. Press Enter (or Ctrl+C) to stop.\n" : "Running. SIGTERM or SIGINT stops it.\n");
    std::fflush(stdout);
    for (;;) {
      // Input (from a terminal only), a pending stop signal or a program's end, looked at twice a second.
      pollfd in{interactive ? 0 : -1, POLLIN, 0};
      const int r = ::poll(&in, 1, 500);
      if (r > 0) break;
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM)) break;
      bool all_running = true;
      for (auto& app : network.apps()) all_running = all_running && app.program && app.program->running();
      if (!all_running) {
        std::printf("A program ended; stopping.\n");
        break;
      }
    }
  }
  std::printf("Stopping...\n");
  std::fflush(stdout);
  const auto left = network.stop();
  for (const auto& l : left) std::fprintf(stderr, "left behind: %s\n", l.c_str());
  std::printf(left.empty() ? "Stopped; nothing left behind.\n" : "Stopped with leftovers.\n");
  return left.empty() ? code : 1;
}
