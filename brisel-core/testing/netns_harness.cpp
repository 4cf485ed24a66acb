#include "brisel-core/testing/netns_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

namespace brisel::testing {

namespace {

std::atomic<unsigned> g_serial{0};

std::optional<ino_t> netns_inode(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_ino;
}

// A file of `ip` batch commands, one a line, under /tmp (its path), or none when it cannot be
// written. The caller removes it.
std::optional<std::string> ip_batch_file(const std::vector<std::string>& lines) {
  char path[] = "/tmp/zt-ip-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    return std::nullopt;
  }
  return std::string(path);
}

// The fixed link address of node `i` (i + 1 in the last two bytes) or, for 0xfffe, of the bridge.
std::string link_address(std::uint8_t run, std::uint8_t serial, unsigned host) {
  return fmt::format("02:7a:{:02x}:{:02x}:{:02x}:{:02x}", run, serial, (host >> 8) & 0xff, host & 0xff);
}

}  // namespace

std::vector<std::pair<int, std::string>> NetnsHarness::sh_each(const std::vector<std::string>& commands) {
  // Starting `ip` is most of what each costs, so a few run side by side.
  std::vector<std::pair<int, std::string>> results(commands.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < commands.size(); i = next++) results[i] = sh(commands[i]);
  };
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(commands.size(), 8);
  for (std::size_t w = 1; w < count; ++w) workers.emplace_back(work);
  work();
  for (auto& t : workers) t.join();
  return results;
}

std::pair<int, std::string> NetnsHarness::sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::optional<std::string> NetnsHarness::unavailable_reason() {
  if (::geteuid() != 0) return std::string("network namespaces need root");
  if (sh("ip -V").first != 0) return std::string("the ip tool is missing");
  return std::nullopt;
}

bool NetnsHarness::in_host_namespace() {
  // The namespace the test process started in (its first thread never moves), and that of process
  // 1 where it can be read (not in every container).
  static const std::optional<ino_t> process = netns_inode("/proc/self/ns/net");
  const auto mine = netns_inode("/proc/thread-self/ns/net");
  const auto init = netns_inode("/proc/1/ns/net");
  // Unknown counts as the host: the caller refuses to go on.
  if (!mine || !process) return true;
  return *mine == *process || (init && *mine == *init);
}

void NetnsHarness::remove_stale_namespaces() {
  // Names carry this process's id: any namespace already under this prefix was left by an earlier
  // process with the same id that died before it cleaned up, and would make every add fail.
  std::istringstream names(sh("ip netns list").second);
  for (std::string line; std::getline(names, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.starts_with(prefix_)) sh("ip netns del " + name);
  }
}

bool NetnsHarness::run(const std::string& command) {
  auto [rc, out] = sh(command);
  if (rc != 0 && error_.empty()) error_ = command + ": " + out;
  return rc == 0;
}

NetnsHarness::NetnsHarness(std::size_t nodes, Options options)
    : public_ipv4_(options.public_ipv4), natted_(nodes, false) {
  for (std::size_t i : options.behind_nat)
    if (i < nodes) natted_[i] = true;
  (void)in_host_namespace();  // pins the starting namespace before any thread moves
  const unsigned serial = g_serial.fetch_add(1);
  const unsigned pid = static_cast<unsigned>(::getpid());
  run_octet_ = static_cast<std::uint8_t>(1 + pid % 250);
  serial_ = static_cast<std::uint8_t>(serial % 256);
  prefix_ = fmt::format("zt{}-{}-", pid, serial);
  if (auto reason = unavailable_reason()) {
    error_ = *reason;
    return;
  }
  if (!options.behind_nat.empty() && !public_ipv4_) {
    error_ = "nodes behind NAT need the public IPv4 option";
    return;
  }
  if (!options.behind_nat.empty() && sh("command -v nft").first != 0) {
    error_ = "nft is not installed";
    return;
  }
  if (options.link_delay_ms > 0 &&
      (sh("command -v vde_switch").first != 0 || sh("command -v wirefilter").first != 0)) {
    error_ = "delayed links need vde_switch and wirefilter (Debian's vde-switch and vde-wirefilter)";
    return;
  }
  fixed_link_addresses_ = options.link_delay_ms > 0;
  remove_stale_namespaces();
  bridge_ = prefix_ + "br";
  const std::string gw6 = fmt::format("3fff:0:{:x}:{:x}::fe", run_octet_, serial_);
  const std::string gw4 = fmt::format("10.{}.{}.254", run_octet_, serial_);
  const std::string gw11 = fmt::format("11.{}.{}.254", run_octet_, serial_);
  // Every node's IPv6 /64 lies in a /56 of its own (nodes sharing one count as one network to the
  // node's address rules: no route hop, one connection quota); they all sit on the bridge's link.
  const std::string v6_link = fmt::format("3fff:0:{:x}::/48", run_octet_);
  for (std::size_t i = 0; i < nodes; ++i) nodes_.push_back(prefix_ + "n" + std::to_string(i));

  // The layout is given to `ip` as batches, one process for all the namespaces, one for the bridge's
  // side and one for each node (a few at a time), instead of a process and a shell for each of the
  // dozen steps of every node: a large network starts in a fraction of the time. Each batch stops
  // at its first failed command.
  std::vector<std::string> add = {"netns add " + bridge_};
  for (const auto& ns : nodes_) add.push_back("netns add " + ns);
  // What a failed batch made is not known line by line: every name is removed again (removing one
  // that was never made does nothing).
  made_.push_back(bridge_);
  made_.insert(made_.end(), nodes_.begin(), nodes_.end());
  if (!run_batch("", add)) return;

  std::vector<std::string> bridge = {"link add br0 type bridge", "link set br0 up", "link set lo up",
                                     "addr add " + gw6 + "/64 dev br0 nodad", "route add " + v6_link + " dev br0",
                                     "addr add " + gw4 + "/24 dev br0"};
  if (public_ipv4_) bridge.push_back("addr add " + gw11 + "/24 dev br0");
  if (fixed_link_addresses_) bridge.push_back("link set br0 address " + link_address(run_octet_, serial_, 0xfffe));
  for (std::size_t i = 0; i < nodes; ++i) {
    if (natted_[i]) continue;
    const std::string port = bridge_port(i);
    bridge.push_back("link add " + port + " type veth peer name eth0 netns " + nodes_[i]);
    if (options.link_delay_ms > 0) {
      // port -> a bridge of its own -> tap A -> hub -> delaying wire -> tap B -> br0. The names
      // start with "p" like the ports: uplink_found() counts them as the test's own.
      const std::string own = "pd" + std::to_string(i), a = "pa" + std::to_string(i), b = "pb" + std::to_string(i);
      for (const std::string& line : {"link add " + own + " type bridge", "link set " + own + " up",
                                      "link set " + port + " master " + own, "tuntap add " + a + " mode tap",
                                      "tuntap add " + b + " mode tap", "link set " + a + " master " + own,
                                      "link set " + b + " master br0", "link set " + a + " up", "link set " + b + " up"}) {
        bridge.push_back(line);
      }
    } else {
      bridge.push_back("link set " + port + " master br0");
    }
    bridge.push_back("link set " + port + " up");
  }
  if (!run_batch(bridge_, bridge)) return;

  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> batch_namespaces;
  for (std::size_t i = 0; i < nodes; ++i) {
    if (natted_[i]) continue;
    const std::string v6 = fmt::format("3fff:0:{:x}:{:x}::{:x}", run_octet_, ((i + 1) << 8) | serial_, i + 1);
    const std::string v4 = fmt::format("10.{}.{}.{}", run_octet_, serial_, i + 1);
    // The link-local address is given rather than made by the kernel, so that it is in use at once
    // instead of after a second or two of duplicate detection.
    std::vector<std::string> node = {"link set lo up", "link set eth0 addrgenmode none", "link set eth0 up",
                                     fmt::format("addr add fe80::{:x}/64 dev eth0 nodad", i + 1),
                                     "addr add " + v6 + "/64 dev eth0 nodad",
                                     "route add " + v6_link + " dev eth0", "addr add " + v4 + "/24 dev eth0"};
    if (fixed_link_addresses_) {
      // Before the link comes up: its neighbours' permanent entries name this address.
      node.insert(node.begin() + 2, "link set eth0 address " + link_address(run_octet_, serial_, static_cast<unsigned>(i + 1)));
    }
    if (public_ipv4_) node.push_back(fmt::format("addr add 11.{}.{}.{}/24 dev eth0", run_octet_, serial_, i + 1));
    node.push_back("route add default via " + (public_ipv4_ ? gw11 : gw4) + " dev eth0");
    node.push_back("route add default via " + gw6 + " dev eth0");
    batches.push_back(std::move(node));
    batch_namespaces.push_back(nodes_[i]);
  }
  if (!run_batches(batch_namespaces, batches)) return;
  for (std::size_t i = 0; i < nodes; ++i) {
    if (natted_[i] && !add_natted_node(i, nodes_[i], bridge_port(i), gw11)) return;
  }
  if (options.link_delay_ms > 0 && (!add_static_neighbours() || !start_link_delays(options.link_delay_ms))) return;
  // The kernel brings links up and addresses into use on its own time: poll (at most 5 s) until
  // every node's link is up and no address is still tentative, so that listeners can bind.
  wait_links_ready();
  if (error_.empty()) {
    if (auto up = uplink_found()) error_ = *up;
  }
}

bool NetnsHarness::add_static_neighbours() {
  // Every address of every plain node, with its link address; the gateway's addresses too.
  std::vector<std::pair<std::string, std::string>> hosts;
  for (std::size_t j = 0; j < nodes_.size(); ++j) {
    if (natted_[j]) continue;
    const std::string mac = link_address(run_octet_, serial_, static_cast<unsigned>(j + 1));
    hosts.emplace_back(fmt::format("fe80::{:x}", j + 1), mac);
    hosts.emplace_back(fmt::format("3fff:0:{:x}:{:x}::{:x}", run_octet_, ((j + 1) << 8) | serial_, j + 1), mac);
    hosts.emplace_back(fmt::format("10.{}.{}.{}", run_octet_, serial_, j + 1), mac);
    if (public_ipv4_) hosts.emplace_back(fmt::format("11.{}.{}.{}", run_octet_, serial_, j + 1), mac);
  }
  const std::string gw_mac = link_address(run_octet_, serial_, 0xfffe);
  std::vector<std::pair<std::string, std::string>> gateway = {
      {fmt::format("3fff:0:{:x}:{:x}::fe", run_octet_, serial_), gw_mac},
      {fmt::format("10.{}.{}.254", run_octet_, serial_), gw_mac}};
  if (public_ipv4_) gateway.emplace_back(fmt::format("11.{}.{}.254", run_octet_, serial_), gw_mac);
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> namespaces;
  auto entries = [](const std::vector<std::pair<std::string, std::string>>& list, const std::string& dev,
                    const std::string& skip_mac) {
    std::vector<std::string> out;
    for (const auto& [address, mac] : list) {
      if (mac == skip_mac) continue;
      out.push_back("neigh replace " + address + " lladdr " + mac + " dev " + dev + " nud permanent");
    }
    return out;
  };
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (natted_[i]) continue;
    auto batch = entries(hosts, "eth0", link_address(run_octet_, serial_, static_cast<unsigned>(i + 1)));
    for (auto& line : entries(gateway, "eth0", "")) batch.push_back(std::move(line));
    batches.push_back(std::move(batch));
    namespaces.push_back(nodes_[i]);
  }
  batches.push_back(entries(hosts, "br0", ""));
  namespaces.push_back(bridge_);
  return run_batches(namespaces, batches);
}

bool NetnsHarness::start_link_delays(unsigned delay_ms) {
  // Named with this harness's prefix: its hubs and wires are found by it (their arguments name it).
  std::string dir_template = "/tmp/" + prefix_ + "delay-XXXXXX";
  if (!::mkdtemp(dir_template.data())) {
    error_ = "cannot create the delaying wires' folder under /tmp";
    return false;
  }
  delay_dir_ = dir_template;
  const std::string ip = [] {
    auto found = sh("command -v ip").second;
    while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
    return found;
  }();
  // Each process reads a pipe this harness holds open and never writes: both programs end at its
  // end of file, which comes when this process ends, however it ends.
  auto spawn = [&](std::vector<std::string> args, const std::string& log) -> bool {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::setsid();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    if (out >= 0) ::close(out);
    if (pid < 0) {
      ::close(fds[1]);
      return false;
    }
    delay_processes_.push_back({pid, fds[1]});
    return true;
  };
  const std::string ms = std::to_string(delay_ms);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (natted_[i]) continue;
    const std::string n = std::to_string(i);
    const std::string sock = delay_dir_ + "/s" + n;
    if (!spawn({ip, "netns", "exec", bridge_, "vde_switch", "--hub", "--tap", "pa" + n, "--sock", sock},
               delay_dir_ + "/hub" + n + ".log")) {
      error_ = "cannot start the hub of node " + n;
      return false;
    }
    // The wire connects once the hub listens.
    bool listening = false;
    for (int attempt = 0; attempt < 250 && !listening; ++attempt) {
      struct stat st {};
      listening = ::stat((sock + "/ctl").c_str(), &st) == 0;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!listening) {
      error_ = "the hub of node " + n + " did not listen within 5 s (see " + delay_dir_ + "/hub" + n + ".log)";
      return false;
    }
    if (!spawn({ip, "netns", "exec", bridge_, "wirefilter", "-v", sock + ":tap://pb" + n, "-d", ms},
               delay_dir_ + "/wire" + n + ".log")) {
      error_ = "cannot start the delaying wire of node " + n;
      return false;
    }
  }
  return true;
}

void NetnsHarness::stop_link_delays() {
  for (auto& p : delay_processes_) {
    if (p.stdin_fd >= 0) ::close(p.stdin_fd);
    if (p.pid > 0) ::kill(p.pid, SIGTERM);
  }
  for (auto& p : delay_processes_) {
    if (p.pid <= 0) continue;
    bool ended = false;
    for (int attempt = 0; attempt < 100 && !ended; ++attempt) {
      ended = ::waitpid(p.pid, nullptr, WNOHANG) == p.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
    }
  }
  delay_processes_.clear();
  if (!delay_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(delay_dir_, ec);
    delay_dir_.clear();
  }
}

bool NetnsHarness::run_batch(const std::string& ns, const std::vector<std::string>& commands) {
  return run_batches({ns}, {commands});
}

bool NetnsHarness::run_batches(const std::vector<std::string>& namespaces,
                               const std::vector<std::vector<std::string>>& batches) {
  std::vector<std::string> paths;
  std::vector<std::string> commands;
  bool written = true;
  for (std::size_t i = 0; i < batches.size() && written; ++i) {
    const auto path = ip_batch_file(batches[i]);
    written = path.has_value();
    if (!path) break;
    paths.push_back(*path);
    commands.push_back((namespaces[i].empty() ? std::string("ip") : "ip -n " + namespaces[i]) + " -b " + *path);
  }
  std::vector<std::pair<int, std::string>> results;
  if (written) results = sh_each(commands);
  for (const auto& p : paths) ::unlink(p.c_str());
  if (!written) {
    if (error_.empty()) error_ = "cannot write an ip batch file under /tmp";
    return false;
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& [rc, out] = results[i];
    if (rc == 0) continue;
    if (error_.empty()) {
      // "Command failed <file>:<line>" names the line; the error names its command.
      std::string failed;
      if (const auto at = out.rfind(paths[i] + ":"); at != std::string::npos) {
        const auto line = static_cast<std::size_t>(std::atoi(out.c_str() + at + paths[i].size() + 1));
        if (line >= 1 && line <= batches[i].size()) failed = " (" + batches[i][line - 1] + ")";
      }
      error_ = commands[i] + failed + ": " + out;
    }
    return false;
  }
  return true;
}

void NetnsHarness::wait_links_ready() {
  // Each namespace still waiting is asked through one `ip` batch a round.
  // In one `ip` batch a link listing makes every later address listing show links only: addresses
  // first.
  const auto path = ip_batch_file({"addr show dev eth0", "link show dev eth0"});
  if (!path) {
    if (error_.empty()) error_ = "cannot write an ip batch file under /tmp";
    return;
  }
  std::vector<std::string> waiting = nodes_;
  for (int attempt = 0; attempt < 50 && !waiting.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> asks;
    for (const auto& ns : waiting) asks.push_back("ip -o -n " + ns + " -b " + *path);
    const auto answers = sh_each(asks);
    std::vector<std::string> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const std::string& out = answers[i].second;
      const bool up = out.find("state UP") != std::string::npos;
      const bool tentative = out.find("tentative") != std::string::npos;
      if (answers[i].first != 0 || !up || tentative) still.push_back(waiting[i]);
    }
    waiting = std::move(still);
  }
  ::unlink(path->c_str());
  if (!waiting.empty() && error_.empty()) error_ = waiting.front() + ": link or address not ready after 5 s";
}

bool NetnsHarness::add_natted_node(std::size_t i, const std::string& ns, const std::string& port, const std::string& gw11) {
  const std::string router = prefix_ + "r" + std::to_string(i);
  if (!run("ip netns add " + router)) return false;
  made_.push_back(router);
  const unsigned lan = (serial_ + 1 + i) % 256;
  const std::string lan_gw = fmt::format("10.{}.{}.254", run_octet_, lan);
  const std::string lan_node = fmt::format("10.{}.{}.1", run_octet_, lan);
  const std::string wan = fmt::format("11.{}.{}.{}", run_octet_, serial_, i + 1);
  // Masquerade out of the WAN port; from the WAN only what answers the LAN's own traffic.
  const std::string rules =
      "table ip zt_nat {\n"
      "  chain postrouting { type nat hook postrouting priority 100; oifname \"wan0\" masquerade; }\n"
      "}\n"
      "table inet zt_filter {\n"
      "  chain forward { type filter hook forward priority 0; policy accept;\n"
      "    iifname \"wan0\" ct state established,related accept; iifname \"wan0\" drop; }\n"
      "  chain input { type filter hook input priority 0; policy accept;\n"
      "    iifname \"wan0\" ct state established,related accept; iifname \"wan0\" drop; }\n"
      "}\n";
  const std::string rules_file = fmt::format("/tmp/{}nft.conf", router);
  {
    FILE* f = std::fopen(rules_file.c_str(), "w");
    if (!f) {
      error_ = "cannot write " + rules_file;
      return false;
    }
    std::fputs(rules.c_str(), f);
    std::fclose(f);
  }
  const bool ok = run("ip -n " + router + " link set lo up") &&
                  run("ip -n " + ns + " link add eth0 type veth peer name lan0 netns " + router) &&
                  run("ip -n " + router + " link add wan0 type veth peer name " + port + " netns " + bridge_) &&
                  run("ip -n " + bridge_ + " link set " + port + " master br0") &&
                  run("ip -n " + bridge_ + " link set " + port + " up") &&
                  run("ip -n " + router + " link set lan0 up") && run("ip -n " + router + " link set wan0 up") &&
                  run("ip -n " + router + " addr add " + lan_gw + "/24 dev lan0") &&
                  run("ip -n " + router + " addr add " + wan + "/24 dev wan0") &&
                  run("ip -n " + router + " route add default via " + gw11 + " dev wan0") &&
                  run("ip netns exec " + router + " sysctl -q -w net.ipv4.ip_forward=1") &&
                  run("ip netns exec " + router + " nft -f " + rules_file) && run("ip -n " + ns + " link set lo up") &&
                  run("ip -n " + ns + " link set eth0 addrgenmode none") && run("ip -n " + ns + " link set eth0 up") &&
                  run("ip -n " + ns + fmt::format(" addr add fe80::{:x}/64 dev eth0 nodad", i + 1)) &&
                  run("ip -n " + ns + " addr add " + lan_node + "/24 dev eth0") &&
                  run("ip -n " + ns + " route add default via " + lan_gw + " dev eth0");
  std::remove(rules_file.c_str());
  return ok;
}

bool NetnsHarness::behind_nat(std::size_t node) const { return node < natted_.size() && natted_[node]; }

std::string NetnsHarness::router_namespace(std::size_t node) const {
  return behind_nat(node) ? prefix_ + "r" + std::to_string(node) : std::string();
}

std::optional<std::string> NetnsHarness::uplink_found() const {
  std::vector<std::string> asks;
  for (const auto& ns : made_) asks.push_back("ip -n " + ns + " -o link show");
  const auto answers = sh_each(asks);
  for (std::size_t k = 0; k < made_.size(); ++k) {
    const std::string& ns = made_[k];
    const std::string& links = answers[k].second;
    std::size_t start = 0;
    while (start < links.size()) {
      const std::size_t end = links.find('\n', start);
      const std::string line = links.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? links.size() : end + 1;
      if (line.empty()) continue;
      // "<index>: <name>[@peer]: <flags> ..."
      const std::size_t a = line.find(": ");
      const std::size_t b = line.find(':', a + 2);
      if (a == std::string::npos || b == std::string::npos) continue;
      std::string name = line.substr(a + 2, b - a - 2);
      if (auto at = name.find('@'); at != std::string::npos) name = name.substr(0, at);
      const bool router = ns.size() > prefix_.size() && ns.compare(0, prefix_.size() + 1, prefix_ + "r") == 0;
      const bool ours = name == "lo" || (ns == bridge_ ? (name == "br0" || name.starts_with("p"))
                                         : router       ? (name == "lan0" || name == "wan0")
                                                        : name == "eth0");
      if (!ours) return ns + " has a link the test did not make: " + name;
    }
  }
  const std::string routes = sh("ip -n " + bridge_ + " route show default").second +
                             sh("ip -n " + bridge_ + " -6 route show default").second;
  if (!routes.empty()) return bridge_ + " routes beyond the test's networks: " + routes;
  return std::nullopt;
}

Address NetnsHarness::public_ipv4(std::size_t node) const {
  return Address::ipv4({11, run_octet_, serial_, static_cast<std::uint8_t>(node + 1)});
}
Address NetnsHarness::bridge_ipv4() const { return Address::ipv4({10, run_octet_, serial_, 254}); }
Address NetnsHarness::bridge_ipv6() const {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 0, 0, run_octet_, 0, serial_, 0, 0, 0, 0, 0, 0, 0, 0xfe};
  return Address::ipv6(o);
}

std::string NetnsHarness::start_dns(const std::vector<std::pair<std::string, std::string>>& txt_records,
                                      const std::vector<std::pair<std::string, std::string>>& ptr_records) {
  stop_dns();
  char dir_template[] = "/tmp/zt-dns-XXXXXX";
  if (!::mkdtemp(dir_template)) return "mkdtemp failed";
  dns_dir_ = dir_template;
  // One record per line in a configuration file: the texts are given to dnsmasq as data, never
  // through a shell.
  const std::string conf = dns_dir_ + "/dnsmasq.conf";
  {
    FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return "cannot write " + conf;
    for (const auto& [name, text] : txt_records) {
      std::string quoted;
      for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      std::fprintf(f, "txt-record=%s,\"%s\"\n", name.c_str(), quoted.c_str());
    }
    for (const auto& [name, target] : ptr_records) std::fprintf(f, "ptr-record=%s,%s\n", name.c_str(), target.c_str());
    std::fclose(f);
  }
  const std::string pid_file = dns_dir_ + "/dnsmasq.pid";
  const std::string command =
      fmt::format("ip netns exec {} dnsmasq --conf-file={} --no-resolv --no-hosts --bind-interfaces --port=53 "
                  "--listen-address={} --listen-address={} --pid-file={} --user=root",
                  bridge_, conf, bridge_ipv4().to_string(), bridge_ipv6().to_string(), pid_file);
  auto [rc, out] = sh(command);
  if (rc != 0) return "dnsmasq did not start: " + out;
  // dnsmasq forks into the background and writes its pid once it listens.
  for (int attempt = 0; attempt < 50; ++attempt) {
    FILE* f = std::fopen(pid_file.c_str(), "r");
    if (f) {
      int pid = -1;
      const int n = std::fscanf(f, "%d", &pid);
      std::fclose(f);
      if (n == 1 && pid > 0) {
        dns_pid_ = pid;
        return {};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "dnsmasq wrote no pid file";
}

void NetnsHarness::stop_dns() {
  if (dns_pid_ > 0) {
    ::kill(dns_pid_, SIGTERM);
    for (int attempt = 0; attempt < 50 && ::kill(dns_pid_, 0) == 0; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dns_pid_ = -1;
  }
  if (!dns_dir_.empty()) {
    std::remove((dns_dir_ + "/dnsmasq.conf").c_str());
    std::remove((dns_dir_ + "/dnsmasq.pid").c_str());
    ::rmdir(dns_dir_.c_str());
    dns_dir_.clear();
  }
}

NetnsHarness::~NetnsHarness() {
  stop_dns();
  stop_link_delays();
  // One `ip` for all of them; -force goes on past a name that was never made.
  std::vector<std::string> del;
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) del.push_back("netns del " + *it);
  if (made_.empty()) return;
  const auto path = ip_batch_file(del);
  if (path) {
    sh("ip -force -b " + *path);
    ::unlink(path->c_str());
  }
  // What the batch could not remove (all of them, when it could not be written) goes one by one.
  if (!path || sh("ip netns list").second.find(prefix_) != std::string::npos) {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
  }
}

Address NetnsHarness::ipv6(std::size_t node) const {
  std::array<std::uint8_t, 16> o{0x3f, 0xff, 0, 0, 0, run_octet_, static_cast<std::uint8_t>(node + 1), serial_, 0, 0, 0, 0, 0, 0, 0,
                                 static_cast<std::uint8_t>(node + 1)};
  return Address::ipv6(o);
}

Address NetnsHarness::ipv4(std::size_t node) const {
  if (behind_nat(node)) return Address::ipv4({10, run_octet_, static_cast<std::uint8_t>((serial_ + 1 + node) % 256), 1});
  return Address::ipv4({10, run_octet_, serial_, static_cast<std::uint8_t>(node + 1)});
}

bool NetnsHarness::enter_runtime(Runtime& runtime, std::size_t threads, std::size_t node) const {
  if (node >= nodes_.size() || threads == 0) return false;
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::size_t failed = 0;
  };
  auto rv = std::make_shared<Rendezvous>();
  const std::string path = "/var/run/netns/" + nodes_[node];
  const auto limit = std::chrono::seconds(10);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each handler holds its worker until all have arrived, so every worker takes exactly one.
    boost::asio::post(runtime.executor(), [rv, path, threads, limit] {
      bool ok = false;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ok = ::setns(fd, CLONE_NEWNET) == 0 && !in_host_namespace();
        ::close(fd);
      }
      std::unique_lock lock(rv->mutex);
      ++rv->arrived;
      if (!ok) ++rv->failed;
      rv->cv.notify_all();
      rv->cv.wait_for(lock, limit, [&] { return rv->arrived >= threads; });
    });
  }
  std::unique_lock lock(rv->mutex);
  const bool all = rv->cv.wait_for(lock, limit, [&] { return rv->arrived >= threads; });
  return all && rv->failed == 0;
}

}  // namespace brisel::testing
