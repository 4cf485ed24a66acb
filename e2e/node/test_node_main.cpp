// brisel_test_node: one whole Brisel node for the end-to-end test network. It runs only inside the
// network namespace the harness made and names (--netns, under `ip netns exec`), keeps its state in --data, points its
// bootstrap at the test's (--bootstrap, the same text as the program's ZANTLE_BOOTSTRAP), writes its
// log to --log, and tells the harness on standard output what it is and how attached it is:
//   started <node public key>
//   attachment <state> public=<0|1> reliable=<n> live=<n>
//   table entries=<n> live=<n>        (the routing table, every 2 s while it changes)
//   stopped
// SIGTERM or SIGINT detaches and shuts the node down; the exit code is 0 after a clean stop.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "src/backend/bootstrap_setting.hpp"

namespace {

struct TestNodeArgs {
  std::string netns;
  std::string data;
  std::string bootstrap;
  std::string log_path;
  std::string name = "brisel-test-node";
  brisel::LogLevel level = brisel::LogLevel::Info;
  std::size_t threads = 2;
};

void usage() {
  std::fprintf(stderr,
               "usage: brisel_test_node --netns NAME --data DIR --bootstrap LIST [--log FILE] [--log-level error|warn|info|debug|trace]\n"
               "                        [--name NAME] [--threads N]\n");
}

std::optional<TestNodeArgs> parse_args(int argc, char** argv) {
  TestNodeArgs a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--netns") a.netns = value;
    else if (flag == "--data") a.data = value;
    else if (flag == "--bootstrap") a.bootstrap = value;
    else if (flag == "--log") a.log_path = value;
    else if (flag == "--name") a.name = value;
    else if (flag == "--threads") a.threads = static_cast<std::size_t>(std::max(1, std::atoi(value.c_str())));
    else if (flag == "--log-level") {
      if (value == "error") a.level = brisel::LogLevel::Error;
      else if (value == "warn") a.level = brisel::LogLevel::Warn;
      else if (value == "info") a.level = brisel::LogLevel::Info;
      else if (value == "debug") a.level = brisel::LogLevel::Debug;
      else if (value == "trace") a.level = brisel::LogLevel::Trace;
      else return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (a.netns.empty() || a.data.empty() || a.bootstrap.empty() || !std::filesystem::path(a.data).is_absolute()) return std::nullopt;
  return a;
}

// Whether this process runs in the named namespace (/run/netns/<name>, made by the harness). The
// host's own namespace cannot be told apart by itself from inside a container (process 1 may be out
// of sight), so the node runs only where the harness says it put it.
bool in_named_network_namespace(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  struct stat mine {}, named {};
  if (::stat("/proc/self/ns/net", &mine) != 0 || ::stat(("/run/netns/" + name).c_str(), &named) != 0) return false;
  if (mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) return false;
  // Where process 1 can be seen, its namespace is the host's: never that one.
  struct stat init {};
  return ::stat("/proc/1/ns/net", &init) != 0 || init.st_ino != mine.st_ino || init.st_dev != mine.st_dev;
}

// Standard output is the harness's channel: one whole line at a time.
std::mutex g_out_mutex;
void tell(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  if (!args) {
    usage();
    return 2;
  }
  if (!in_named_network_namespace(args->netns)) {
    std::fprintf(stderr, "brisel_test_node: not running in the test namespace '%s' (start it with ip netns exec)\n",
                 args->netns.c_str());
    return 2;
  }
  // Signals are taken by sigwait on the main thread only: block them before any thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::shared_ptr<std::FILE> log_file;
  if (!args->log_path.empty()) {
    log_file.reset(std::fopen(args->log_path.c_str(), "a"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    if (!log_file) {
      std::fprintf(stderr, "brisel_test_node: cannot open the log file %s\n", args->log_path.c_str());
      return 2;
    }
  }
  auto log_mutex = std::make_shared<std::mutex>();
  auto sink_target = log_file;
  brisel::set_max_log_level(args->level);
  brisel::set_log_sink([sink_target, log_mutex](const brisel::LogEvent& e) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string line = fmt::format("{}.{:06} {} {} {}\n", now / 1000000, now % 1000000,
                                         brisel::log_level_name(e.level), e.target, e.message);
    std::lock_guard lock(*log_mutex);
    std::FILE* out = sink_target ? sink_target.get() : stderr;
    std::fputs(line.c_str(), out);
    std::fflush(out);
  });

  const std::string data = args->data;
  std::error_code ec;
  std::filesystem::create_directories(data + "/config", ec);
  if (ec) {
    std::fprintf(stderr, "brisel_test_node: cannot create %s: %s\n", data.c_str(), ec.message().c_str());
    return 2;
  }
  brisel::BriselConfig config = brisel::new_default_config(args->name, args->name, "test", data, data + "/config");
  // A scratch node of a test network: its keys live in files under its own folder.
  config.protected_store.always_use_insecure_storage = true;
  config.protected_store.allow_insecure_fallback = true;
  if (auto applied = zantle::apply_bootstrap_setting(config, args->bootstrap); !applied) {
    std::fprintf(stderr, "brisel_test_node: %s\n", applied.error().c_str());
    return 2;
  }

  brisel::Runtime runtime(args->threads);
  auto last = std::make_shared<std::optional<brisel::BriselStateAttachment>>();
  auto last_mutex = std::make_shared<std::mutex>();
  brisel::UpdateCallback callback = [last, last_mutex](brisel::BriselUpdate update) {
    const auto* a = std::get_if<brisel::BriselStateAttachment>(&update.detail);
    if (!a) return;
    std::lock_guard lock(*last_mutex);
    // Uptime moves on every update: say only what the harness waits on.
    if (*last && (*last)->state == a->state && (*last)->public_internet_ready == a->public_internet_ready &&
        (*last)->reliable_peer_count == a->reliable_peer_count && (*last)->live_peer_count == a->live_peer_count) {
      return;
    }
    *last = *a;
    tell(fmt::format("attachment {} public={} reliable={} live={}", brisel::attachment_state_name(a->state),
                     a->public_internet_ready ? 1 : 0, a->reliable_peer_count, a->live_peer_count));
  };
  auto started = runtime.block_on(brisel::api_startup(callback, config));
  if (!started) {
    std::fprintf(stderr, "brisel_test_node: start-up failed: %s\n", started.error().to_string().c_str());
    return 1;
  }
  brisel::BriselAPI api = *started;
  {
    auto registry = api.core_context();
    if (!registry) {
      std::fprintf(stderr, "brisel_test_node: the node has no core context\n");
      runtime.block_on(api.shutdown());
      return 1;
    }
    const brisel::PublicKey key = registry->lookup<brisel::RoutingTable>()->public_key(brisel::CRYPTO_KIND_BRS0);
    tell("started " + brisel::typed_key_display(key));
  }
  if (auto attached = runtime.block_on(api.attach()); !attached) {
    std::fprintf(stderr, "brisel_test_node: attach failed: %s\n", attached.error().to_string().c_str());
    runtime.block_on(api.shutdown());
    return 1;
  }

  // The routing table's size, told whenever it changes (tests read whether a node keeps its table).
  int signal_number = 0;
  std::string last_table;
  for (;;) {
    const timespec every{2, 0};
    signal_number = sigtimedwait(&stop_signals, nullptr, &every);
    if (signal_number > 0) break;
    auto registry = api.core_context();
    if (!registry) continue;
    auto table = registry->lookup<brisel::RoutingTable>();
    if (!table) continue;
    std::uint64_t entries = 0;
    for (const auto n : table->bucket_entry_counts(brisel::CRYPTO_KIND_BRS0)) entries += n;
    const std::string line = fmt::format("table entries={} live={}", entries, table->live_entry_count());
    if (line != last_table) tell(line);
    last_table = line;
  }
  BRISEL_INFO("test_node", "Stopping on signal {}", signal_number);
  (void)runtime.block_on(api.detach());
  runtime.block_on(api.shutdown());
  tell("stopped");
  brisel::set_log_sink({});
  return 0;
}
