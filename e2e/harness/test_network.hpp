#pragma once
// The whole-system test network: network namespaces made by the test (NetnsHarness: IPv6 from
// 3fff::/20 and IPv4 from 11.0.0.0/8 as the public internet, 10.0.0.0/8 as the local network, no
// uplink), dnsmasq on the bridge serving the signed TXT record of "bootstrap.test", one bootstrap
// node, N plain nodes (brisel_test_node, one process and namespace each) and up to a few `zantle`
// programs, each in a namespace of its own under its own Xvfb, pointed at the network by
// ZANTLE_BOOTSTRAP. Every namespace resolves through the bridge's dnsmasq only
// (/etc/netns/<namespace>/resolv.conf, made and removed here).
//
// Everything lives in one run folder, but for the Unix sockets (the nodes' control sockets, the
// programs' driver sockets): a socket's path holds 107 bytes, so they go in a short folder of their
// own under /tmp (socket_folder()), whatever the run folder's path. stop() ends the processes (apps
// first, then nodes, then dnsmasq), removes the namespaces, the resolver files, the socket folder and
// (unless kept) the run folder, and reports anything of this run still present.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel-core/testing/netns_harness.hpp"
#include "e2e/harness/app_driver.hpp"
#include "e2e/harness/child_process.hpp"

namespace zantle::e2e {

struct NetworkOptions {
  std::size_t plain_nodes = 4;
  std::size_t apps = 2;
  // Made if missing; every file of the run goes below it.
  std::filesystem::path run_folder;
  // Keep the run folder (logs, screenshots) after stop().
  bool keep_run_folder = true;
  std::string node_program;
  std::string app_program;
  std::string node_log_level = "debug";
  // An X display for the programs' windows (a person's screen); empty: an Xvfb for each program.
  std::string display;
  // Each namespace's link delayed this much each way (NetnsHarness::Options::link_delay_ms).
  unsigned link_delay_ms = 0;
  // How long start() waits for each node's start line.
  std::chrono::milliseconds start_limit{30000};
};

// When start()'s steps ended, counted from its call.
struct StartSteps {
  std::chrono::duration<double> namespaces{0};  // namespaces, links, addresses and resolver files
  std::chrono::duration<double> bootstrap{0};   // the bootstrap node's start line, and DNS answering
  std::chrono::duration<double> nodes{0};       // every plain node's start line
};

struct NodeProcess {
  std::string name;
  std::size_t namespace_index = 0;
  std::string key;  // "BRS0:<base64url>" once started
  std::filesystem::path log;
  std::filesystem::path control_socket;  // its control socket (test_node_main.cpp's commands)
  std::unique_ptr<ChildProcess> process;
};

struct AppProcess {
  std::string name;
  std::size_t namespace_index = 0;
  std::filesystem::path folder;
  std::filesystem::path home;
  std::filesystem::path log;
  std::filesystem::path driver_socket;  // ZANTLE_E2E_DRIVER
  std::string display;
  std::unique_ptr<ChildProcess> xvfb;
  // The X lock file that keeps the Xvfb's display number this run's (removed once it ended).
  std::filesystem::path display_lock;
  std::unique_ptr<ChildProcess> program;
  std::unique_ptr<AppDriver> driver;
};

class TestNetwork {
 public:
  // Why this machine cannot run the network (not root, a tool missing), or none.
  static std::optional<std::string> unavailable_reason(const NetworkOptions& options);

  explicit TestNetwork(NetworkOptions options);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Namespaces, resolvers, bootstrap node, DNS, plain nodes. Empty on success, else what failed.
  std::string start();
  // Starts app `i` (its Xvfb, then the program with its driver socket) and connects to its driver.
  std::string start_app(std::size_t i, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Stops app `i` as its window's close would (the driver's quit), SIGTERM after `limit`.
  bool stop_app(std::size_t i, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Ends app `i` at once with SIGKILL (a crash or a pulled plug: nothing of it runs on), then its
  // Xvfb; its home stays, so start_app(i) starts the same person's program again. True when the
  // program was running and ended.
  bool kill_app(std::size_t i);
  // Ends everything; the leftovers of this run found afterwards (empty: nothing left).
  std::vector<std::string> stop();

  // ZANTLE_BOOTSTRAP's text for this network.
  const std::string& bootstrap_setting() const { return bootstrap_setting_; }
  // Nodes whose last attachment line says the public internet is ready.
  std::size_t nodes_publicly_attached() const;
  // Waits (bounded) until at least `count` nodes report the public internet ready.
  bool wait_nodes_attached(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the log file contains `text`: the file of a separate process, read again every
  // 100 ms until `limit`.
  bool wait_log_text(const std::filesystem::path& log, const std::string& text, std::chrono::milliseconds limit) const;
  // The last attachment line of each node ("node-3: attachment ..."), for reports.
  std::vector<std::string> attachment_summary() const;

  // The short folder of this run's sockets (made by start(), empty before).
  const std::filesystem::path& socket_folder() const { return socket_folder_; }

  const StartSteps& start_steps() const { return start_steps_; }
  const NetworkOptions& options() const { return options_; }
  void keep_run_folder(bool keep) { options_.keep_run_folder = keep; }
  const brisel::testing::NetnsHarness& namespaces() const { return *harness_; }
  std::vector<NodeProcess>& nodes() { return nodes_; }
  std::vector<AppProcess>& apps() { return apps_; }
  AppDriver& driver(std::size_t app) { return *apps_.at(app).driver; }

 private:
  std::string start_node(std::size_t index, const std::string& name);
  std::string write_resolver(const std::string& ns);
  // Ends app `i`'s Xvfb and gives its display number back.
  void stop_xvfb(AppProcess& app);

  NetworkOptions options_;
  std::optional<brisel::testing::NetnsHarness> harness_;
  std::vector<std::filesystem::path> resolver_folders_;
  std::filesystem::path socket_folder_;
  // Whether /etc/netns itself was made by this run (removed again when left empty).
  bool made_netns_etc_ = false;
  std::vector<NodeProcess> nodes_;
  std::vector<AppProcess> apps_;
  std::string bootstrap_setting_;
  StartSteps start_steps_;
  bool stopped_ = false;
};

}  // namespace zantle::e2e
