#pragma once
// A real UPnP gateway daemon (miniupnpd) for tests, in two network namespaces made here: a client
// namespace and a gateway namespace joined by a veth pair, with no uplink. The gateway's external
// side is a veth pair inside the gateway namespace alone carrying 11.0.0.1 (the daemon refuses
// private external addresses), which exists only there and is never sent to. Needs root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace brisel::igd_testing {

// Runs a command through /bin/sh and returns its exit status and output.
inline std::pair<int, std::string> gateway_sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, {}};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class MiniupnpdGateway {
 public:
  // `tag` prefixes the namespace names, `lan` is the first three octets of the client/gateway link
  // (client .2, gateway .1); tests that may run at once use distinct ones.
  MiniupnpdGateway(std::string tag, std::string lan, std::string uuid)
      : tag_(std::move(tag)), lan_(std::move(lan)), uuid_(std::move(uuid)) {}
  MiniupnpdGateway(const MiniupnpdGateway&) = delete;
  MiniupnpdGateway& operator=(const MiniupnpdGateway&) = delete;
  ~MiniupnpdGateway() { remove(); }

  // The first tool this needs that is not installed.
  static std::optional<std::string> missing_tool() {
    for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc", "timeout"}) {
      if (gateway_sh(std::string("command -v ") + tool).first != 0) return std::string(tool);
    }
    return std::nullopt;
  }

  enum class Made { Ok, Unavailable, Failed };
  struct Outcome {
    Made made;
    std::string detail;  // why, when not Ok
  };

  // The namespaces, links, firewall rules and daemon configuration; Unavailable when this host
  // cannot make namespaces at all.
  Outcome make() {
    const std::string id = std::to_string(::getpid());
    gw_ = tag_ + "gw" + id;
    cl_ = tag_ + "cl" + id;
    dir_ = ::testing::TempDir() + tag_ + "_" + id;
    gateway_sh("mkdir -p " + dir_);
    if (auto [rc, out] = gateway_sh("ip netns add " + gw_); rc != 0) {
      return {Made::Unavailable, "cannot create network namespaces here: " + out};
    }
    made_ = true;
    const std::string v0 = tag_ + "c" + id, v1 = tag_ + "g" + id, e0 = tag_ + "e" + id, e1 = tag_ + "f" + id;
    const std::vector<std::string> steps = {
        "ip netns add " + cl_,
        // Made inside the namespaces: the host's own interface list never changes.
        "ip -n " + cl_ + " link add " + v0 + " type veth peer name " + v1 + " netns " + gw_,
        "ip -n " + cl_ + " addr add " + client_address() + "/24 dev " + v0,
        "ip -n " + cl_ + " link set " + v0 + " up",
        "ip -n " + cl_ + " link set lo up",
        "ip -n " + cl_ + " route add 224.0.0.0/4 dev " + v0,
        "ip -n " + gw_ + " addr add " + gateway_address() + "/24 dev " + v1,
        "ip -n " + gw_ + " link set " + v1 + " up",
        "ip -n " + gw_ + " link set lo up",
        "ip -n " + gw_ + " link add " + e0 + " type veth peer name " + e1,
        "ip -n " + gw_ + " addr add 11.0.0.1/24 dev " + e0,
        "ip -n " + gw_ + " link set " + e0 + " up",
        "ip -n " + gw_ + " link set " + e1 + " up",
    };
    for (const auto& step : steps) {
      auto [rc, out] = gateway_sh(step);
      if (rc != 0) return {Made::Failed, step + ": " + out};
    }
    {
      std::ofstream nft(dir_ + "/rules.nft");
      nft << "table inet filter {\n"
             "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
             "  chain miniupnpd { }\n"
             "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
             "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
             "  chain prerouting_miniupnpd { }\n"
             "  chain postrouting_miniupnpd { }\n"
             "}\n";
      std::ofstream conf(dir_ + "/miniupnpd.conf");
      conf << "ext_ifname=" << e0 << "\nlistening_ip=" << v1
           << "\nhttp_port=5000\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
              "uuid="
           << uuid_ << "\nlease_file=" << dir_ << "/leases\n"
           << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
              "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
              "allow 1024-65535 "
           << lan_ << ".0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    }
    if (auto [rc, out] = gateway_sh("ip netns exec " + gw_ + " nft -f " + dir_ + "/rules.nft"); rc != 0) {
      return {Made::Failed, out};
    }
    return {Made::Ok, {}};
  }

  // Starts the daemon in the gateway namespace, bounded in time by `timeout`; it logs to log().
  bool spawn() {
    const std::string log_path = log(), conf = dir_ + "/miniupnpd.conf";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"ip", "netns", "exec", gw_, "timeout", "120", "miniupnpd", "-f", conf,
                                     "-d", "-P", pidfile()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool ok = posix_spawnp(&daemon_, "ip", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!ok) daemon_ = -1;
    return ok;
  }

  // Kills the daemon itself (not the `timeout` around it): the gateway goes silent at once.
  // An error text, or nothing.
  std::optional<std::string> kill_daemon() {
    const auto [rc, pid] = gateway_sh("cat " + pidfile());
    if (rc != 0) return pid;
    if (::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL) != 0) return "cannot kill " + pid;
    reap();
    return std::nullopt;
  }

  // Stops the daemon and removes what make() made; safe to call more than once.
  void remove() {
    if (daemon_ > 0) ::kill(daemon_, SIGTERM);
    reap();
    if (made_) {
      gateway_sh("ip netns del " + cl_);
      gateway_sh("ip netns del " + gw_);
      gateway_sh("rm -rf " + dir_);
      made_ = false;
    }
  }

  // The daemon's device list as its own client sees it from the client namespace.
  std::pair<int, std::string> listing(int seconds = 20) const {
    return gateway_sh("ip netns exec " + cl_ + " timeout " + std::to_string(seconds) + " upnpc -u " +
                      root_description_url() + " -l");
  }

  const std::string& client_namespace() const { return cl_; }
  std::string client_address() const { return lan_ + ".2"; }
  std::string gateway_address() const { return lan_ + ".1"; }
  std::string root_description_url() const { return "http://" + gateway_address() + ":5000/rootDesc.xml"; }
  std::string log() const { return dir_ + "/miniupnpd.log"; }
  std::string log_text() const { return gateway_sh("cat " + log()).second; }

 private:
  std::string pidfile() const { return dir_ + "/miniupnpd.pid"; }
  void reap() {
    if (daemon_ <= 0) return;
    int status = 0;
    ::waitpid(daemon_, &status, 0);
    daemon_ = -1;
  }

  std::string tag_, lan_, uuid_;
  std::string gw_, cl_, dir_;
  bool made_ = false;
  pid_t daemon_ = -1;
};

}  // namespace brisel::igd_testing
