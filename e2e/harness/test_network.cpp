#include "e2e/harness/test_network.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "e2e/harness/bootstrap_txt.hpp"

namespace zantle::e2e {
namespace {

using brisel::testing::NetnsHarness;

constexpr const char* kTestBootstrapName = "bootstrap.test";
// The node binds its first free ports from here up; a fresh namespace has them all free.
constexpr const char* kTestBootstrapProtocols = "U5150,T5150";
const std::filesystem::path kNetnsEtc = "/etc/netns";

// Xvfb names its compiled keymap (/var/lib/xkb/server-<n>.xkm) and its file socket after its
// display number, outside any network namespace, and with -displayfd alone it neither takes the X
// lock file nor sees another namespace's server: every Xvfb in a fresh namespace picks display 0,
// and two starting at once overwrite each other's keymap, so that one of them exits. Each Xvfb
// of the harness is given a number of its own first, held by the X servers' own lock file
// (/tmp/.X<n>-lock, made exclusively, naming this process), which every run of the harness and
// xvfb-run respect.
constexpr int kFirstDisplay = 400;
constexpr int kDisplays = 512;

// Takes the first display number from kFirstDisplay whose lock file nobody holds; the number and
// the lock file made, or nothing. A lock file of another owner, even a stale one, is left as it is.
std::optional<std::pair<int, std::filesystem::path>> take_display_number() {
  for (int n = kFirstDisplay; n < kFirstDisplay + kDisplays; ++n) {
    const std::filesystem::path lock = fmt::format("/tmp/.X{}-lock", n);
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) continue;
    // The X servers' form: the owner's process id in ten columns.
    const std::string owner = fmt::format("{:>10}\n", ::getpid());
    const bool written = ::write(fd, owner.data(), owner.size()) == static_cast<ssize_t>(owner.size());
    ::close(fd);
    if (!written) {
      std::error_code ec;
      std::filesystem::remove(lock, ec);
      continue;
    }
    return std::pair{n, lock};
  }
  return std::nullopt;
}

bool is_attachment_line(const std::string& line) { return line.rfind("attachment ", 0) == 0; }
bool says_public_ready(const std::string& line) { return line.find(" public=1 ") != std::string::npos; }

}  // namespace

std::optional<std::string> TestNetwork::unavailable_reason(const NetworkOptions& options) {
  if (auto reason = NetnsHarness::unavailable_reason()) return reason;
  if (NetnsHarness::sh("command -v dnsmasq").first != 0) return std::string("dnsmasq is not installed");
  if (options.apps > 0 && NetnsHarness::sh("command -v Xvfb").first != 0) return std::string("Xvfb is not installed");
  if (options.link_delay_ms > 0 &&
      (NetnsHarness::sh("command -v vde_switch").first != 0 || NetnsHarness::sh("command -v wirefilter").first != 0)) {
    return std::string("delayed links need vde_switch and wirefilter (Debian's vde-switch and vde-wirefilter)");
  }
  if (options.node_program.empty() || !std::filesystem::exists(options.node_program)) {
    return "the test node program is missing: " + options.node_program;
  }
  if (options.apps > 0 && (options.app_program.empty() || !std::filesystem::exists(options.app_program))) {
    return "the zantle program is missing: " + options.app_program;
  }
  return std::nullopt;
}

TestNetwork::TestNetwork(NetworkOptions options) : options_(std::move(options)) {}

TestNetwork::~TestNetwork() {
  if (!stopped_) stop();
}

std::string TestNetwork::write_resolver(const std::string& ns) {
  // `ip netns exec` puts this file in the place of /etc/resolv.conf for the processes it starts.
  const auto folder = kNetnsEtc / ns;
  std::error_code ec;
  if (!std::filesystem::exists(kNetnsEtc, ec)) made_netns_etc_ = true;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot create " + folder.string() + ": " + ec.message();
  resolver_folders_.push_back(folder);
  std::ofstream out(folder / "resolv.conf");
  out << "nameserver " << harness_->bridge_ipv4().to_string() << "\noptions timeout:1 attempts:2\n";
  if (!out) return "cannot write " + (folder / "resolv.conf").string();
  return {};
}

std::string TestNetwork::start_node(std::size_t index, const std::string& name) {
  NodeProcess node;
  node.name = name;
  node.namespace_index = index;
  node.log = options_.run_folder / (name + ".log");
  node.control_socket = socket_folder_ / (name + ".sock");
  node.process = std::make_unique<ChildProcess>();
  const auto data = options_.run_folder / name;
  std::vector<std::string> argv = {"ip",         "netns",          "exec",
                                   harness_->namespace_name(index), options_.node_program,
                                   "--netns",    harness_->namespace_name(index),
                                   "--data",     data.string(),    "--bootstrap",
                                   bootstrap_setting_,              "--log",
                                   node.log.string(),               "--log-level",
                                   options_.node_log_level,         "--name",
                                   name,                            "--control",
                                   node.control_socket.string()};
  if (auto e = node.process->start(argv, {}, (options_.run_folder / (name + ".stderr")).string()); !e.empty()) {
    return name + ": " + e;
  }
  nodes_.push_back(std::move(node));
  return {};
}

std::string TestNetwork::start() {
  const auto began = std::chrono::steady_clock::now();
  std::error_code ec;
  std::filesystem::create_directories(options_.run_folder, ec);
  if (ec) return "cannot create the run folder: " + ec.message();
  // The sockets' folder: short whatever the run folder is (a socket path holds 107 bytes), and
  // private to root like the namespaces.
  char pattern[] = "/tmp/zantle-e2e-XXXXXX";
  if (!::mkdtemp(pattern)) return std::string("cannot create the socket folder: ") + std::strerror(errno);
  socket_folder_ = pattern;
  const std::size_t namespaces = 1 + options_.plain_nodes + options_.apps;
  NetnsHarness::Options layout;
  layout.public_ipv4 = true;
  layout.link_delay_ms = options_.link_delay_ms;
  harness_.emplace(namespaces, std::move(layout));
  if (!harness_->error().empty()) return "namespaces: " + harness_->error();
  for (std::size_t i = 0; i < namespaces; ++i) {
    if (auto e = write_resolver(harness_->namespace_name(i)); !e.empty()) return e;
  }
  start_steps_.namespaces = std::chrono::steady_clock::now() - began;

  // The records' signer, a key of this run only: every node and app trusts it alone.
  const brisel::KeyPair signer = brisel::standalone_brs0().generate_keypair();
  bootstrap_setting_ = std::string(kTestBootstrapName) + "," + brisel::typed_key_display(brisel::keypair_public_key(signer));

  if (auto e = start_node(0, "boot"); !e.empty()) return e;
  auto started = [](const std::string& line) { return line.rfind("started ", 0) == 0; };
  if (!nodes_[0].process->wait_for_line(started, options_.start_limit)) {
    return "the bootstrap node did not start (see " + nodes_[0].log.string() + ")";
  }
  nodes_[0].key = nodes_[0].process->last_line(started)->substr(8);
  const std::string record = signed_bootstrap_txt(signer, nodes_[0].key, harness_->public_ipv4(0).to_string(),
                                                  kTestBootstrapProtocols, static_cast<std::uint64_t>(std::time(nullptr)));
  if (auto e = harness_->start_dns({{kTestBootstrapName, record}}); !e.empty()) return "dns: " + e;
  start_steps_.bootstrap = std::chrono::steady_clock::now() - began;

  for (std::size_t i = 1; i <= options_.plain_nodes; ++i) {
    if (auto e = start_node(i, fmt::format("node-{:02}", i)); !e.empty()) return e;
  }
  for (std::size_t i = 1; i < nodes_.size(); ++i) {
    if (!nodes_[i].process->wait_for_line(started, options_.start_limit)) {
      return nodes_[i].name + " did not start (see " + nodes_[i].log.string() + ")";
    }
    nodes_[i].key = nodes_[i].process->last_line(started)->substr(8);
  }
  start_steps_.nodes = std::chrono::steady_clock::now() - began;
  apps_.resize(options_.apps);
  for (std::size_t a = 0; a < options_.apps; ++a) {
    apps_[a].name = fmt::format("app-{}", a + 1);
    apps_[a].namespace_index = 1 + options_.plain_nodes + a;
  }
  return {};
}

std::string TestNetwork::start_app(std::size_t i, std::chrono::milliseconds limit) {
  AppProcess& app = apps_.at(i);
  app.folder = options_.run_folder / app.name;
  app.home = app.folder / "home";
  app.log = options_.run_folder / (app.name + ".log");
  std::error_code ec;
  std::filesystem::create_directories(app.home, ec);
  std::filesystem::create_directories(app.folder / "camera", ec);
  std::filesystem::create_directories(app.folder / "runtime", ec);
  std::filesystem::permissions(app.folder / "runtime", std::filesystem::perms::owner_all, ec);
  if (ec) return app.name + ": " + ec.message();
  const std::string ns = harness_->namespace_name(app.namespace_index);

  if (!options_.display.empty()) {
    app.display = options_.display;
  } else {
    // Xvfb on a display number of this run's own writes the number once it accepts clients.
    stop_xvfb(app);
    const auto taken = take_display_number();
    if (!taken) return app.name + ": no free X display number";
    app.display_lock = taken->second;
    const std::string display = ":" + std::to_string(taken->first);
    app.xvfb = std::make_unique<ChildProcess>();
    if (auto e = app.xvfb->start({"ip", "netns", "exec", ns, "Xvfb", display, "-displayfd", "1", "-screen", "0",
                                  "1280x800x24", "-nolisten", "tcp"},
                                 {}, (app.folder / "xvfb.log").string());
        !e.empty()) {
      stop_xvfb(app);
      return app.name + " Xvfb: " + e;
    }
    auto number = [](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    };
    // A loaded machine can take a while to start the server.
    if (!app.xvfb->wait_for_line(number, std::chrono::seconds(60))) {
      stop_xvfb(app);
      return app.name + ": Xvfb gave no display " + display + " (see " + (app.folder / "xvfb.log").string() + ")";
    }
    app.display = ":" + *app.xvfb->last_line(number);
  }

  app.driver_socket = socket_folder_ / (app.name + ".sock");
  const auto& socket = app.driver_socket;
  app.program = std::make_unique<ChildProcess>();
  const std::vector<std::string> env = {
      "DISPLAY=" + app.display,
      "QT_QPA_PLATFORM=xcb",
      "ZANTLE_HOME=" + app.home.string(),
      "ZANTLE_USER_VERIFICATION=approve",
      "ZANTLE_CAMERA_FOLDER=" + (app.folder / "camera").string(),
      "ZANTLE_BOOTSTRAP=" + bootstrap_setting_,
      "ZANTLE_E2E_DRIVER=" + socket.string(),
      "XDG_RUNTIME_DIR=" + (app.folder / "runtime").string(),
      // Each line stamped with the wall-clock time, to line up with the nodes' logs
      // (ZANTLE_E2E_APP_LOG_LEVEL picks another level).
      std::string("ZANTLE_E2E_LOG_LEVEL=") +
          (std::getenv("ZANTLE_E2E_APP_LOG_LEVEL") ? std::getenv("ZANTLE_E2E_APP_LOG_LEVEL") : "info"),
      // Leak reports at exit belong to the unit tests; here the exit code says whether it stopped.
      // ZANTLE_E2E_APP_ASAN_OPTIONS adds to that (a soak keeps the quarantine small, for one).
      std::string("ASAN_OPTIONS=detect_leaks=0") +
          (std::getenv("ZANTLE_E2E_APP_ASAN_OPTIONS") ? std::string(":") + std::getenv("ZANTLE_E2E_APP_ASAN_OPTIONS")
                                                      : std::string()),
  };
  if (auto e = app.program->start({"ip", "netns", "exec", ns, options_.app_program}, env, app.log.string(), false);
      !e.empty()) {
    return app.name + ": " + e;
  }
  app.driver = std::make_unique<AppDriver>();
  if (auto e = app.driver->connect(socket.string(), limit); !e.empty()) {
    return app.name + ": " + e + " (see " + app.log.string() + ")";
  }
  return {};
}

bool TestNetwork::stop_app(std::size_t i, std::chrono::milliseconds limit) {
  AppProcess& app = apps_.at(i);
  bool clean = true;
  if (app.program && app.program->running()) {
    if (app.driver) (void)app.driver->ask("quit", std::chrono::seconds(5));
    clean = app.program->wait_for_exit(limit);
    if (!clean) app.program->stop(SIGTERM, std::chrono::seconds(10));
  }
  app.driver.reset();
  stop_xvfb(app);
  return clean;
}

void TestNetwork::stop_xvfb(AppProcess& app) {
  if (app.xvfb) app.xvfb->stop(SIGTERM, std::chrono::seconds(10));
  // Given back only once its server ended (stop kills one that outlives the signal).
  if (!app.display_lock.empty() && (!app.xvfb || !app.xvfb->running())) {
    std::error_code ec;
    std::filesystem::remove(app.display_lock, ec);
    app.display_lock.clear();
  }
}

bool TestNetwork::kill_app(std::size_t i) {
  AppProcess& app = apps_.at(i);
  const bool running = app.program && app.program->running();
  if (running) ::kill(app.program->pid(), SIGKILL);
  const bool ended = !app.program || app.program->wait_for_exit(std::chrono::seconds(10));
  app.driver.reset();
  stop_xvfb(app);
  return running && ended;
}

std::vector<std::string> TestNetwork::stop() {
  stopped_ = true;
  std::vector<std::string> left;
  // Every program is asked to quit at once (each takes a while to end its node), then each is
  // waited for.
  for (auto& app : apps_) {
    if (app.program && app.program->running() && app.driver) {
      (void)app.driver->ask("quit", std::chrono::seconds(5));
      app.driver.reset();  // asked once: stop_app below only waits
    }
  }
  for (std::size_t i = 0; i < apps_.size(); ++i) stop_app(i);
  // Every node is asked at once, then each is waited for.
  for (auto& node : nodes_) {
    if (node.process && node.process->running()) ::kill(node.process->pid(), SIGTERM);
  }
  for (auto& node : nodes_) {
    if (node.process && !node.process->stop(SIGTERM, std::chrono::seconds(20))) {
      left.push_back(node.name + " did not stop on SIGTERM within 20 s (killed)");
    }
  }
  std::string prefix;
  if (harness_) {
    prefix = harness_->prefix();
    harness_->stop_dns();
    harness_.reset();
  }
  for (const auto& folder : resolver_folders_) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  resolver_folders_.clear();
  if (made_netns_etc_) {
    std::error_code ec;
    if (std::filesystem::is_empty(kNetnsEtc, ec)) std::filesystem::remove(kNetnsEtc, ec);
    made_netns_etc_ = false;
  }
  if (!socket_folder_.empty()) {
    // Every process that listened on one has ended: nothing in it is of use to a kept run.
    std::error_code ec;
    std::filesystem::remove_all(socket_folder_, ec);
    if (std::filesystem::exists(socket_folder_, ec)) left.push_back("socket folder remains: " + socket_folder_.string());
  }
  if (!options_.keep_run_folder) {
    std::error_code ec;
    std::filesystem::remove_all(options_.run_folder, ec);
  }
  if (!prefix.empty()) {
    const auto listed = NetnsHarness::sh("ip netns list").second;
    if (listed.find(prefix) != std::string::npos) left.push_back("namespaces of this run remain: " + listed);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsEtc, ec)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) left.push_back("resolver file remains: " + entry.path().string());
    }
  }
  for (const auto& node : nodes_) {
    if (node.process && node.process->running()) left.push_back(node.name + " still runs");
  }
  for (const auto& app : apps_) {
    if ((app.program && app.program->running()) || (app.xvfb && app.xvfb->running())) left.push_back(app.name + " still runs");
  }
  return left;
}

std::size_t TestNetwork::nodes_publicly_attached() const {
  std::size_t n = 0;
  for (const auto& node : nodes_) {
    auto last = node.process->last_line(is_attachment_line);
    if (last && says_public_ready(*last)) ++n;
  }
  return n;
}

bool TestNetwork::wait_nodes_attached(std::size_t count, std::chrono::milliseconds limit) const {
  // Each node's lines wake its own waiter; the count is taken again after every wake of any.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (nodes_publicly_attached() >= count) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Wait on a node that is not ready yet for its next public=1 line (or a slice of the time left).
    for (const auto& node : nodes_) {
      auto last = node.process->last_line(is_attachment_line);
      if (last && says_public_ready(*last)) continue;
      const auto slice = std::min<std::chrono::milliseconds>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(500));
      node.process->wait_for_line([](const std::string& l) { return is_attachment_line(l) && says_public_ready(l); }, slice);
      break;
    }
  }
}

bool TestNetwork::wait_log_text(const std::filesystem::path& log, const std::string& text,
                                std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t offset = 0;
  std::string tail;
  for (;;) {
    std::ifstream in(log, std::ios::binary);
    if (in) {
      in.seekg(static_cast<std::streamoff>(offset));
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += chunk.size();
      tail += chunk;
      if (tail.find(text) != std::string::npos) return true;
      // Only the end can still hold the start of a match.
      if (tail.size() > text.size()) tail.erase(0, tail.size() - text.size());
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> TestNetwork::attachment_summary() const {
  std::vector<std::string> out;
  for (const auto& node : nodes_) {
    auto last = node.process->last_line(is_attachment_line);
    out.push_back(node.name + ": " + (last ? *last : std::string("no attachment line")) +
                  (node.process->running() ? "" : " (exited)"));
  }
  return out;
}

}  // namespace zantle::e2e
