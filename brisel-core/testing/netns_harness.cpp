#include "brisel-core/testing/netns_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

}  // namespace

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
  remove_stale_namespaces();
  bridge_ = prefix_ + "br";
  if (!run("ip netns add " + bridge_)) return;
  made_.push_back(bridge_);
  if (!run("ip -n " + bridge_ + " link add br0 type bridge") || !run("ip -n " + bridge_ + " link set br0 up")) return;
  const std::string gw6 = fmt::format("3fff:0:{:x}:{:x}::fe", run_octet_, serial_);
  const std::string gw4 = fmt::format("10.{}.{}.254", run_octet_, serial_);
  const std::string gw11 = fmt::format("11.{}.{}.254", run_octet_, serial_);
  // Every node's IPv6 /64 lies in a /56 of its own (nodes sharing one count as one network to the
  // node's address rules: no route hop, one connection quota); they all sit on the bridge's link.
  const std::string v6_link = fmt::format("3fff:0:{:x}::/48", run_octet_);
  if (!run("ip -n " + bridge_ + " link set lo up") || !run("ip -n " + bridge_ + " -6 addr add " + gw6 + "/64 dev br0 nodad") ||
      !run("ip -n " + bridge_ + " -6 route add " + v6_link + " dev br0") ||
      !run("ip -n " + bridge_ + " addr add " + gw4 + "/24 dev br0") ||
      (public_ipv4_ && !run("ip -n " + bridge_ + " addr add " + gw11 + "/24 dev br0"))) {
    return;
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::string ns = prefix_ + "n" + std::to_string(i);
    if (!run("ip netns add " + ns)) return;
    made_.push_back(ns);
    nodes_.push_back(ns);
    const std::string port = "p" + std::to_string(i);
    if (natted_[i]) {
      if (!add_natted_node(i, ns, port, gw11)) return;
      continue;
    }
    const std::string v6 = fmt::format("3fff:0:{:x}:{:x}::{:x}", run_octet_, ((i + 1) << 8) | serial_, i + 1);
    const std::string v4 = fmt::format("10.{}.{}.{}", run_octet_, serial_, i + 1);
    const bool ok = run("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " + bridge_) &&
                    run("ip -n " + bridge_ + " link set " + port + " master br0") &&
                    run("ip -n " + bridge_ + " link set " + port + " up") && run("ip -n " + ns + " link set lo up") &&
                    run("ip -n " + ns + " link set eth0 up") &&
                    run("ip -n " + ns + " -6 addr add " + v6 + "/64 dev eth0 nodad") &&
                    run("ip -n " + ns + " -6 route add " + v6_link + " dev eth0") &&
                    run("ip -n " + ns + " addr add " + v4 + "/24 dev eth0") &&
                    (!public_ipv4_ ||
                     run("ip -n " + ns + " addr add " + fmt::format("11.{}.{}.{}", run_octet_, serial_, i + 1) +
                         "/24 dev eth0")) &&
                    run("ip -n " + ns + " route add default via " + (public_ipv4_ ? gw11 : gw4) + " dev eth0") &&
                    run("ip -n " + ns + " -6 route add default via " + gw6 + " dev eth0");
    if (!ok) return;
  }
  // The kernel brings links up and addresses into use on its own time: poll (at most 5 s) until
  // every node's link is up and no address is still tentative, so that listeners can bind.
  for (const auto& ns : nodes_) {
    bool ready = false;
    for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
      const bool up = sh("ip -n " + ns + " -o link show eth0").second.find("state UP") != std::string::npos;
      const bool tentative = sh("ip -n " + ns + " -6 addr show dev eth0").second.find("tentative") != std::string::npos;
      ready = up && !tentative;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready && error_.empty()) error_ = ns + ": link or address not ready after 5 s";
  }
  if (error_.empty()) {
    if (auto up = uplink_found()) error_ = *up;
  }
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
                  run("ip -n " + ns + " link set eth0 up") && run("ip -n " + ns + " addr add " + lan_node + "/24 dev eth0") &&
                  run("ip -n " + ns + " route add default via " + lan_gw + " dev eth0");
  std::remove(rules_file.c_str());
  return ok;
}

bool NetnsHarness::behind_nat(std::size_t node) const { return node < natted_.size() && natted_[node]; }

std::string NetnsHarness::router_namespace(std::size_t node) const {
  return behind_nat(node) ? prefix_ + "r" + std::to_string(node) : std::string();
}

std::optional<std::string> NetnsHarness::uplink_found() const {
  for (const auto& ns : made_) {
    const std::string links = sh("ip -n " + ns + " -o link show").second;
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
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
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
