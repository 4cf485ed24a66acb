// zantle_e2e_bench (make e2e-bench, root): figures of the whole network, on the end-to-end test
// network of whole nodes (brisel_test_node, one namespace each):
//   - raw UDP request and answer between two of the network's namespaces (the floor of one hop);
//   - the DHT: 1 KiB values at records spread over the key space, set by one node and read by
//     another (fresh reads from the network), p50 and p95 of each, the RPCs each took, and whether
//     every read returned what was written; then one hop of the same questions from the reader to a
//     node holding the value, and each operation's p50 as a ratio to it (the figure to compare
//     between two builds: it does not move with the machine's speed or load);
//   - each node at idle: resident memory and CPU over a minute, and CPU again in the steady state,
//     once the first minute's pings have settled, beside what the messages the node exchanged in
//     that window cost at the measured cost of one message;
//   - a larger network's convergence: from the first node start until every node says the public
//     internet is ready.
//   - device to device: two programs on the same network as a ready pair, the time from a send to
//   the message shown in the other window, p50 and p95, while the pair is talking (each side sent
//   within the last 30 s, so its mailbox is polled every second) and when the receiver is idle
//   (polled every 8 s), each set against the floor that the sender's pump and the receiver's poll
//   cadences put under it;
//   - a file of 1 MiB sent between the same two programs, in seconds and as a ratio to the floor
//   that the chunk size, the window of unacknowledged chunks and the pump's cadence put under it.
// Options: --nodes N (20), --ops N (40), --idle-seconds N (60), --settle-seconds N (120: the quiet
// between the first idle window and the steady one), --steady-seconds N (60, 0 skips the steady
// window and the cost of its messages), --converge-nodes N (64, 0 skips),
// --d2d-samples N (12 per regime, 0 skips), --idle-samples N (as many as --d2d-samples),
// --attachment 0 (skips the file), --skip-dht 1 (no DHT, idle or UDP figures), --delay-ms N (0: each
// namespace's link delayed N ms each way, as a home's uplink; the operations are also given in raw UDP
// round trips), --keep-logs 1 (the
// DHT network's, the convergence network's and the device-to-device run folders kept: each line of the programs' logs is stamped with the wall clock,
// and each send below prints its own stamps to line them up), --out FILE (the figures, also printed). Internal modes, run inside a namespace by the bench itself:
// --udp-echo PORT COUNT and --udp-ping ADDRESS PORT COUNT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brisel-core/src/config/brisel_config.hpp"
#include "e2e/harness/app_driver.hpp"
#include "e2e/harness/people_setup.hpp"
#include "e2e/harness/child_process.hpp"
#include "e2e/harness/test_network.hpp"

namespace {

using namespace std::chrono_literals;
using zantle::e2e::AppDriver;
using zantle::e2e::ChildProcess;
using zantle::e2e::NetworkOptions;
using zantle::e2e::TestNetwork;

struct BenchArgs {
  std::size_t nodes = 20;
  std::size_t ops = 40;
  int idle_seconds = 60;
  int settle_seconds = 120;
  int steady_seconds = 60;
  std::size_t converge_nodes = 64;
  std::size_t d2d_samples = 12;
  std::optional<std::size_t> idle_samples;
  bool attachment = true;
  bool keep_logs = false;
  bool skip_dht = false;
  // Every namespace's link delayed this much each way (a home's uplink): operations are then
  // also given in raw UDP round trips measured under the same delay.
  unsigned delay_ms = 0;
  std::string out;
  std::string run = "/tmp";
};

double bench_percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The raw UDP round trip's p50 in milliseconds, once measured (the DHT network's): the unit the
// operations are also given in ("get p50 2.1 rounds").
double g_raw_rtt_ms = 0;

std::string in_rounds(double ms) {
  if (g_raw_rtt_ms <= 0) return "- rounds (no raw UDP figure)";
  return fmt::format("{:.1f} rounds", ms / g_raw_rtt_ms);
}

// ---- the UDP floor (internal modes) ----

int udp_socket_for(const std::string& address, sockaddr_storage& to, socklen_t& len, std::uint16_t port) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return ::socket(AF_INET6, SOCK_DGRAM, 0);
  }
  return -1;
}

// Answers `count` datagrams (or stops after 60 s without one), echoing each.
int udp_echo(std::uint16_t port, int count) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  char buf[2048];
  for (int i = 0; i < count; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) break;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
  ::close(fd);
  return 0;
}

// Sends `count` 1 KiB requests one after the other and prints each round trip in microseconds.
int udp_ping(const std::string& address, std::uint16_t port, int count) {
  sockaddr_storage to{};
  socklen_t len = 0;
  const int fd = udp_socket_for(address, to, len, port);
  if (fd < 0) return 1;
  std::vector<char> payload(1024, 'x');
  char buf[2048];
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) {
      std::printf("lost\n");
      continue;
    }
    (void)::recv(fd, buf, sizeof buf, 0);
    std::printf("rtt %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::steady_clock::now() - start)
                                                        .count()));
  }
  std::fflush(stdout);
  ::close(fd);
  return 0;
}

// ---- process figures ----

// VmRSS counts every resident page mapped, the program's code and libraries too, which every node
// on the machine shares; the private and proportional figures say what one node itself costs.
struct ProcFigures {
  double rss_mib = 0;
  double file_mib = 0;     // of rss_mib: file-backed pages (code, libraries, mapped files)
  double private_mib = 0;  // pages no other process maps
  double pss_mib = 0;      // each page divided by the processes sharing it
  long long cpu_ticks = 0;
};

ProcFigures proc_figures(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto mib_after = [&line](std::size_t at) { return std::strtod(line.c_str() + at, nullptr) / 1024.0; };
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rss_mib = mib_after(6);
    if (line.rfind("RssFile:", 0) == 0) f.file_mib = mib_after(8);
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) f.pss_mib = mib_after(4);
    if (line.rfind("Private_Clean:", 0) == 0) f.private_mib += mib_after(14);
    if (line.rfind("Private_Dirty:", 0) == 0) f.private_mib += mib_after(14);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    f.cpu_ticks = utime + stime;
  }
  return f;
}

class BenchReport {
 public:
  void line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    lines_.push_back(text);
  }
  void save(const std::string& path) const {
    if (path.empty()) return;
    std::ofstream out(path);
    for (const auto& l : lines_) out << l << "\n";
  }

 private:
  std::vector<std::string> lines_;
};

NetworkOptions bench_options(const BenchArgs& args, const std::string& name, std::size_t nodes) {
  NetworkOptions o;
  o.plain_nodes = nodes;
  o.apps = 0;
  o.run_folder = std::filesystem::path(args.run) / fmt::format("zantle-e2e-bench-{}-{}", ::getpid(), name);
  o.keep_run_folder = false;
  // ZANTLE_E2E_NODE_PROGRAM in the environment runs another build's node on the same bench (a
  // before-and-after comparison in one session).
  const char* other = std::getenv("ZANTLE_E2E_NODE_PROGRAM");
  o.node_program = other && *other ? other : ZANTLE_E2E_NODE_PROGRAM;
  // The figures are of the node, not of its debug lines.
  o.node_log_level = "info";
  o.link_delay_ms = args.delay_ms;
  o.start_limit = 60s;
  return o;
}

std::string random_hex(std::mt19937_64& rng, std::size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<std::uint8_t>(rng());
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// A node's RPC message counts, summed over its peers, or none when it could not be asked.
struct MessageCounts {
  double sent = 0;
  double rcvd = 0;
  double total() const { return sent + rcvd; }
};

std::optional<MessageCounts> message_counts(AppDriver& control) {
  auto a = control.ask("stats", 20s);
  if (!a.ok) return std::nullopt;
  return MessageCounts{a.value.value("sent", 0.0), a.value.value("rcvd", 0.0)};
}

double cpu_seconds(const ProcFigures& before, const ProcFigures& after) {
  return static_cast<double>(after.cpu_ticks - before.cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Idle once the pings of the first minute have settled: each node's CPU over the window, the
// messages it sent and received meanwhile, and what those cost at the price of one message. The
// price comes from a burst of status questions between two nodes afterwards: both processes' CPU
// over it, less what they spend idle in as long, over the messages both counted.
void bench_steady_state(const BenchArgs& args, TestNetwork& network, BenchReport& report) {
  std::this_thread::sleep_for(std::chrono::seconds(args.settle_seconds));
  const auto& nodes = network.nodes();
  std::vector<AppDriver> controls(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (auto e = controls[i].connect(nodes[i].control_socket.string(), 20s); !e.empty()) {
      report.line("steady state: control of " + nodes[i].name + ": " + e);
      return;
    }
  }
  std::vector<ProcFigures> before;
  std::vector<MessageCounts> sent_before;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    before.push_back(proc_figures(nodes[i].process->pid()));
    auto counts = message_counts(controls[i]);
    if (!counts) {
      report.line("steady state: " + nodes[i].name + " told no message counts");
      return;
    }
    sent_before.push_back(*counts);
  }
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(args.steady_seconds));
  std::vector<double> cpu_pct, per_minute, cpu_s;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto after = proc_figures(nodes[i].process->pid());
    auto counts = message_counts(controls[i]);
    if (!counts) {
      report.line("steady state: " + nodes[i].name + " told no message counts");
      return;
    }
    cpu_s.push_back(cpu_seconds(before[i], after));
    per_minute.push_back((counts->total() - sent_before[i].total()) * 60.0 / args.steady_seconds);
  }
  const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  for (const double c : cpu_s) cpu_pct.push_back(100.0 * c / window_s);

  // The price of one message: node 1 asks node 2.
  const std::size_t a = 1, b = std::min<std::size_t>(2, nodes.size() - 1);
  constexpr std::size_t kBurst = 3000;
  const auto a0 = proc_figures(nodes[a].process->pid()), b0 = proc_figures(nodes[b].process->pid());
  const auto ca0 = message_counts(controls[a]), cb0 = message_counts(controls[b]);
  const auto burst_start = std::chrono::steady_clock::now();
  auto burst = controls[a].ask(fmt::format("status-burst {} {}", nodes[b].key, kBurst), 600s);
  const double burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - burst_start).count();
  const auto a1 = proc_figures(nodes[a].process->pid()), b1 = proc_figures(nodes[b].process->pid());
  const auto ca1 = message_counts(controls[a]), cb1 = message_counts(controls[b]);
  report.line(fmt::format("steady state over {} s (after {} s more of quiet), per node: CPU p50 {:.2f} %, max {:.2f} % of "
                          "one core; messages sent and received p50 {:.1f} a minute, max {:.1f}",
                          args.steady_seconds, args.settle_seconds, bench_percentile(cpu_pct, 0.5),
                          *std::max_element(cpu_pct.begin(), cpu_pct.end()), bench_percentile(per_minute, 0.5),
                          *std::max_element(per_minute.begin(), per_minute.end())));
  if (!burst.ok || !ca0 || !cb0 || !ca1 || !cb1) {
    report.line("  the cost of one message was not measured: " + (burst.ok ? std::string("no counts") : burst.error));
    return;
  }
  const double answered = burst.value.value("answered", 0.0);
  const double messages = ca1->total() - ca0->total() + cb1->total() - cb0->total();
  const double idle_rate = (cpu_s[a] + cpu_s[b]) / window_s;
  const double work_s = cpu_seconds(a0, a1) + cpu_seconds(b0, b1) - idle_rate * burst_s;
  if (messages <= 0 || work_s <= 0) {
    report.line("  the cost of one message was not measured: no messages or no CPU over the burst");
    return;
  }
  const double per_message_us = 1e6 * work_s / messages;
  std::vector<double> cadence_pct, ratio;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const double pct = 100.0 * per_minute[i] / 60.0 * per_message_us / 1e6;
    cadence_pct.push_back(pct);
    if (pct > 0) ratio.push_back(cpu_pct[i] / pct);
  }
  report.line(fmt::format("  one message sent or received costs {:.1f} us of CPU ({} status questions of {} answered in "
                          "{:.2f} s, {:.0f} messages counted at both ends); the messages of the window at that cost: p50 "
                          "{:.3f} % of one core; steady CPU to that cost p50 {:.2f}x, max {:.2f}x (goal <= 1.5x)",
                          per_message_us, answered, kBurst, burst_s, messages, bench_percentile(cadence_pct, 0.5),
                          bench_percentile(ratio, 0.5), ratio.empty() ? 0.0 : *std::max_element(ratio.begin(), ratio.end())));
}

// The baseline of the DHT figures, taken in the same run on the same nodes: one hop of the
// fanouts' own questions (a GetValueQ wanting the descriptor, a SetValueQ of the 1 KiB value and its
// descriptor) from the reader to a node holding the value. Raw UDP leaves the node out, so a change
// to how a node schedules its work moves the operations but not that floor; against one hop it
// shows as the operation's ratio, whatever the machine's speed or load that hour.
void bench_single_hop(AppDriver& reader, const std::string& reader_name, const std::vector<std::string>& keys,
                      std::size_t ops, double get50, double set50, BenchReport& report) {
  if (keys.empty()) return;
  const std::size_t records = std::min<std::size_t>(keys.size(), 8);
  const std::size_t each = std::max<std::size_t>(1, (ops + records - 1) / records);
  std::vector<double> get_ms, set_ms;
  std::size_t accepted = 0;
  std::string error;
  for (std::size_t i = 0; i < records; ++i) {
    auto hop = reader.ask(fmt::format("dht-hop {} 0 {}", keys[i * keys.size() / records], each), 120s);
    if (!hop.ok) {
      if (error.empty()) error = hop.error;
      continue;
    }
    for (const auto& us : hop.value.value("get_us", nlohmann::json::array())) get_ms.push_back(us.get<double>() / 1000.0);
    for (const auto& us : hop.value.value("set_us", nlohmann::json::array())) set_ms.push_back(us.get<double>() / 1000.0);
    accepted += hop.value.value("set_accepted", std::size_t{0});
  }
  if (get_ms.empty() || set_ms.empty()) {
    report.line("single hop: not measured (" + (error.empty() ? std::string("no answers") : error) + ")");
    return;
  }
  const double hop_get = bench_percentile(get_ms, 0.5), hop_set = bench_percentile(set_ms, 0.5);
  report.line(fmt::format("single hop {} -> a holder of the value, {} records: GetValueQ (+descriptor) p50 {:.3f} ms, "
                          "p95 {:.3f} ms ({} of {} answered); SetValueQ 1 KiB (+descriptor) p50 {:.3f} ms, p95 {:.3f} "
                          "ms ({} of {} answered, {} accepted){}",
                          reader_name, records, hop_get, bench_percentile(get_ms, 0.95), get_ms.size(), records * each,
                          hop_set, bench_percentile(set_ms, 0.95), set_ms.size(), records * each, accepted,
                          error.empty() ? std::string() : "; first error: " + error));
  report.line(fmt::format("DHT to one hop, same run: get p50 {:.2f}x, set p50 {:.2f}x (compare these across commits: a "
                          "slower fanout raises them on any machine)",
                          get50 / hop_get, set50 / hop_set));
}

// The figures on the main network. False when it could not be measured at all.
bool bench_main_network(const BenchArgs& args, BenchReport& report) {
  NetworkOptions options = bench_options(args, "dht", args.nodes);
  TestNetwork network(options);
  const auto started_at = std::chrono::steady_clock::now();
  if (auto e = network.start(); !e.empty()) {
    report.line("network did not start: " + e);
    network.keep_run_folder(true);
    network.stop();
    return false;
  }
  const std::size_t all = network.nodes().size();
  const bool attached = network.wait_nodes_attached(all, 300s);
  const double attach_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  report.line(fmt::format("network: {} nodes ({} plain + bootstrap), {} attached after {:.1f} s", all, args.nodes,
                          network.nodes_publicly_attached(), attach_s));
  if (!attached) report.line("  (not every node attached: the figures below are of the network as it was)");

  // Raw UDP between two plain nodes' namespaces, public IPv4 as the nodes use it.
  {
    const auto& ns = network.namespaces();
    const std::size_t a = 1, b = std::min<std::size_t>(2, all - 1);
    const int count = 200;
    ChildProcess echo, ping;
    const std::string self = "/proc/self/exe";
    char exe[4096] = {};
    const ssize_t n = ::readlink(self.c_str(), exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : self;
    echo.start({"ip", "netns", "exec", ns.namespace_name(b), program, "--udp-echo", "7001", std::to_string(count)}, {},
               (options.run_folder / "udp-echo.log").string());
    echo.wait_for_line([](const std::string& l) { return l == "listening"; }, 10s);
    ping.start({"ip", "netns", "exec", ns.namespace_name(a), program, "--udp-ping", ns.public_ipv4(b).to_string(), "7001",
                std::to_string(count)},
               {}, (options.run_folder / "udp-ping.log").string());
    ping.wait_for_exit(60s);
    echo.stop(SIGTERM, 5s);
    std::vector<double> rtt;
    std::size_t lost = 0;
    for (const auto& l : ping.lines()) {
      if (l.rfind("rtt ", 0) == 0) rtt.push_back(std::strtod(l.c_str() + 4, nullptr) / 1000.0);
      if (l == "lost") ++lost;
    }
    const double p50 = bench_percentile(rtt, 0.5);
    g_raw_rtt_ms = p50;
    report.line(fmt::format("raw UDP 1 KiB request/answer {} -> {}: p50 {:.3f} ms, p95 {:.3f} ms ({} of {}, {} lost)",
                            network.nodes()[a].name, network.nodes()[b].name, p50, bench_percentile(rtt, 0.95),
                            rtt.size(), count, lost));

    // The DHT: node-01 creates and writes, the node farthest in the list reads.
    AppDriver writer, reader;
    const auto& w = network.nodes()[1];
    const auto& r = network.nodes()[all - 1];
    const auto& wsock = w.control_socket;
    const auto& rsock = r.control_socket;
    if (auto e = writer.connect(wsock.string(), 20s); !e.empty()) {
      report.line("writer control: " + e);
      return false;
    }
    if (auto e = reader.connect(rsock.string(), 20s); !e.empty()) {
      report.line("reader control: " + e);
      return false;
    }
    std::mt19937_64 rng(std::random_device{}());
    std::vector<double> set_ms, get_ms, create_ms, set_rpcs, get_rpcs;
    std::size_t set_failed = 0, get_failed = 0, get_wrong = 0;
    std::string first_error;
    std::vector<std::string> written;
    for (std::size_t i = 0; i < args.ops; ++i) {
      auto created = writer.ask("dht-create 1", 60s);
      if (!created.ok) {
        ++set_failed;
        if (first_error.empty()) first_error = "create: " + created.error;
        continue;
      }
      create_ms.push_back(created.value.value("us", 0.0) / 1000.0);
      const std::string key = created.value.value("key", "");
      const std::string value = random_hex(rng, 1024);
      auto set = writer.ask("dht-set " + key + " 0 " + value, 120s);
      if (!set.ok) {
        ++set_failed;
        if (first_error.empty()) first_error = "set: " + set.error;
        continue;
      }
      set_ms.push_back(set.value.value("us", 0.0) / 1000.0);
      set_rpcs.push_back(set.value.value("rpcs", 0.0));
      written.push_back(key);
      auto got = reader.ask("dht-get " + key + " 0", 120s);
      if (!got.ok) {
        ++get_failed;
        if (first_error.empty()) first_error = "get: " + got.error;
        continue;
      }
      get_ms.push_back(got.value.value("us", 0.0) / 1000.0);
      get_rpcs.push_back(got.value.value("rpcs", 0.0));
      if (!got.value["value"].is_string() || got.value["value"].get<std::string>() != value) ++get_wrong;
    }
    const double set50 = bench_percentile(set_ms, 0.5), get50 = bench_percentile(get_ms, 0.5);
    report.line(fmt::format("DHT set 1 KiB ({} by {}): p50 {:.2f} ms, p95 {:.2f} ms, RPCs p50 {:.0f} p95 {:.0f}; {} of {} failed",
                            set_ms.size(), w.name, set50, bench_percentile(set_ms, 0.95), bench_percentile(set_rpcs, 0.5),
                            bench_percentile(set_rpcs, 0.95), set_failed, args.ops));
    report.line(fmt::format("DHT get 1 KiB ({} by {}, fresh from the network): p50 {:.2f} ms, p95 {:.2f} ms, RPCs p50 "
                            "{:.0f} p95 {:.0f}; {} failed, {} returned another value",
                            get_ms.size(), r.name, get50, bench_percentile(get_ms, 0.95), bench_percentile(get_rpcs, 0.5),
                            bench_percentile(get_rpcs, 0.95), get_failed, get_wrong));
    // A fanout starts one question a lane, then one more after each answer that leaves it short of
    // its consensus count: with every node agreeing and answering after all lanes have asked, that
    // is the lanes plus the count less one. The RPC figures above count every message the node sent
    // meanwhile, the fanout's questions and anything else it had to send.
    const auto& dht = brisel::builtin_internal_config().network.dht;
    report.line(fmt::format("  fanout questions with every node agreeing: set {} lanes + {} to agree - 1 = {}, get {} + {} - 1 "
                            "= {} (goal: no more than set 7, get 6)",
                            dht.set_value_fanout, dht.set_value_count, dht.set_value_fanout + dht.set_value_count - 1,
                            dht.get_value_fanout, dht.get_value_count, dht.get_value_fanout + dht.get_value_count - 1));
    report.line(fmt::format("  in raw UDP round trips ({:.3f} ms): set p50 {}, p95 {}; get p50 {}, p95 {} (goal at a "
                            "real network's delay: get within 2, set within 3)",
                            p50, in_rounds(set50), in_rounds(bench_percentile(set_ms, 0.95)), in_rounds(get50),
                            in_rounds(bench_percentile(get_ms, 0.95))));
    report.line(fmt::format("DHT record create (local): p50 {:.2f} ms", bench_percentile(create_ms, 0.5)));
    if (!first_error.empty()) report.line("  first error: " + first_error);
    if (p50 > 0) {
      report.line(fmt::format("ratio to raw UDP p50: get {:.1f}x (goal <= 30x), set {:.1f}x (goal <= 40x)", get50 / p50,
                              set50 / p50));
    }
    bench_single_hop(reader, r.name, written, args.ops, get50, set50, report);
  }

  // Idle: every node over a minute, after the DHT work has settled.
  {
    std::vector<ProcFigures> before;
    for (const auto& node : network.nodes()) before.push_back(proc_figures(node.process->pid()));
    std::this_thread::sleep_for(std::chrono::seconds(args.idle_seconds));
    // What of the private memory the allocator holds: in use, and free but kept in its heaps.
    std::vector<double> heap_used, heap_free;
    for (const auto& node : network.nodes()) {
      AppDriver control;
      if (!control.connect(node.control_socket.string(), 10s).empty()) continue;
      auto heap = control.ask("heap", 10s);
      if (!heap.ok) continue;
      heap_used.push_back((heap.value.value("in_use", 0.0) + heap.value.value("mapped", 0.0)) / 1048576.0);
      heap_free.push_back(heap.value.value("free", 0.0) / 1048576.0);
    }
    std::vector<double> rss, file, own, pss, cpu;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (std::size_t i = 0; i < network.nodes().size(); ++i) {
      const auto after = proc_figures(network.nodes()[i].process->pid());
      rss.push_back(after.rss_mib);
      file.push_back(after.file_mib);
      own.push_back(after.private_mib);
      pss.push_back(after.pss_mib);
      cpu.push_back(100.0 * static_cast<double>(after.cpu_ticks - before[i].cpu_ticks) / ticks / args.idle_seconds);
    }
    report.line(fmt::format("idle over {} s, per node: RSS p50 {:.1f} MiB, max {:.1f} MiB (goal <= 10 MiB); CPU p50 "
                            "{:.2f} % (goal <= 0.3 %), max {:.2f} % of one core",
                            args.idle_seconds, bench_percentile(rss, 0.5), *std::max_element(rss.begin(), rss.end()),
                            bench_percentile(cpu, 0.5), *std::max_element(cpu.begin(), cpu.end())));
    report.line(fmt::format("  of that RSS, file-backed (code and libraries shared by every node) p50 {:.1f} MiB; the node's "
                            "own: private p50 {:.1f} MiB (goal <= 3 MiB), max {:.1f} MiB; PSS p50 {:.1f} MiB, max {:.1f} MiB",
                            bench_percentile(file, 0.5), bench_percentile(own, 0.5),
                            *std::max_element(own.begin(), own.end()), bench_percentile(pss, 0.5),
                            *std::max_element(pss.begin(), pss.end())));
    if (!heap_used.empty()) {
      report.line(fmt::format("  the allocator's heaps: in use p50 {:.2f} MiB, max {:.2f} MiB; free but kept p50 {:.2f} MiB, max "
                              "{:.2f} MiB",
                              bench_percentile(heap_used, 0.5), *std::max_element(heap_used.begin(), heap_used.end()),
                              bench_percentile(heap_free, 0.5), *std::max_element(heap_free.begin(), heap_free.end())));
    }
  }
  if (args.steady_seconds > 0) bench_steady_state(args, network, report);
  network.keep_run_folder(args.keep_logs);
  if (args.keep_logs) report.line("  logs kept in " + options.run_folder.string());
  const auto left = network.stop();
  for (const auto& l : left) report.line("left behind: " + l);
  return true;
}

void bench_convergence(const BenchArgs& args, BenchReport& report) {
  if (args.converge_nodes == 0) return;
  NetworkOptions options = bench_options(args, "converge", args.converge_nodes - 1);
  options.start_limit = 120s;
  TestNetwork network(options);
  const auto started_at = std::chrono::steady_clock::now();
  if (auto e = network.start(); !e.empty()) {
    report.line("convergence network did not start: " + e);
    network.stop();
    return;
  }
  const auto all = network.nodes().size();
  const double start_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  // Milestones: half of the nodes, 90 %, all.
  std::vector<std::pair<std::size_t, double>> marks;
  for (const std::size_t want : {all / 2, all * 9 / 10, all}) {
    const auto left = 420s - std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at);
    if (left <= 0s || !network.wait_nodes_attached(want, left)) break;
    marks.emplace_back(want, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count());
  }
  const auto& steps = network.start_steps();
  std::string text = fmt::format(
      "convergence of {} nodes from one bootstrap: all processes started after {:.1f} s (namespaces ready "
      "after {:.2f} s, the bootstrap node and DNS after {:.2f} s)",
      all, start_s, steps.namespaces.count(), steps.bootstrap.count());
  for (const auto& [n, s] : marks) text += fmt::format("; {} attached after {:.1f} s ({})", n, s, in_rounds(s * 1000));
  if (marks.empty() || marks.back().first != all) {
    text += fmt::format("; {} of {} attached when the 420 s limit ended", network.nodes_publicly_attached(), all);
  }
  report.line(text + " (goal: all attached within 11 s)");
  network.keep_run_folder(args.keep_logs);
  if (args.keep_logs) report.line("  logs kept in " + options.run_folder.string());
  const auto left = network.stop();
  for (const auto& l : left) report.line("left behind: " + l);
}

// ---- device to device ----

// The time from a send in one window until the other window lists the message, in milliseconds
// (the receiver's rows are read every 50 ms), or none when it is not shown within `limit`.
std::optional<double> d2d_send_to_shown(AppDriver& from, int peer, AppDriver& to, const std::string& text,
                                        std::chrono::milliseconds limit, bool stamps) {
  auto shown = [&](const nlohmann::json& rows) {
    if (!rows.is_array()) return false;
    for (const auto& r : rows) {
      if (r.value("text", "") == text && !r.value("outgoing", true)) return true;
    }
    return false;
  };
  const auto wall = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const double sent_wall = wall();
  const auto start = std::chrono::steady_clock::now();
  if (!from.call("send_message", nlohmann::json::array({peer, text}))) return std::nullopt;
  const auto deadline = start + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto a = to.ask("get message_rows");
    if (a.ok && shown(a.value)) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (stamps) std::printf("  '%s': sent %.6f, shown %.6f (%.0f ms)\n", text.c_str(), sent_wall, wall(), ms);
      return ms;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string d2d_figures(const std::vector<double>& ms, std::size_t asked) {
  return fmt::format("p50 {:.2f} s, p95 {:.2f} s, min {:.2f} s, max {:.2f} s ({} of {} shown)",
                     bench_percentile(ms, 0.5) / 1000, bench_percentile(ms, 0.95) / 1000,
                     ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()) / 1000,
                     ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()) / 1000, ms.size(), asked);
}

// ---- a file between the two programs ----

constexpr std::size_t kAttachmentBytes = 1048576;
// The layout every new attachment travels in: chunks of 6144 bytes, one mailbox packet each, at
// most 8 of them unacknowledged.
constexpr std::size_t kChunkBytes = 6144;
constexpr std::size_t kUnacknowledgedWindow = 8;

// The floor the cadences alone put under a file, network time taken as nothing. The sender's pump
// (every 1 s, its phase unrelated to the send) takes the message on its first tick, half a second
// after the send on average. Chunks go only once the receiver stored the message: it is polled
// (every 1 s while the pair talks) and acknowledged within the second, the sender's next tick
// collects that acknowledgement and the tick after it sends the first window of 8 chunks. Each
// window but the last costs the same two ticks; the last one only the receiver's half-second wait.
double attachment_floor_seconds() {
  const std::size_t chunks = (kAttachmentBytes + kChunkBytes - 1) / kChunkBytes;
  const std::size_t windows = (chunks + kUnacknowledgedWindow - 1) / kUnacknowledgedWindow;
  return 0.5 + 2.0 + 2.0 * static_cast<double>(windows - 1) + 0.5;
}

// The row of a file message whose text starts with `caption`, or an empty object.
nlohmann::json bench_file_row(const nlohmann::json& rows, const std::string& caption) {
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (r.is_object() && r.value("text", "").rfind(caption, 0) == 0 && !r.value("attachment_id", "").empty()) return r;
    }
  }
  return nlohmann::json::object();
}

// Ann attaches the file through her window's file dialog and sends it; the time from the send until
// Ben's window shows it complete (its SHA-256 checked on the last chunk's arrival). False when
// it was not shown whole.
bool bench_attachment(TestNetwork& network, AppDriver& ann, int ben_at_ann, AppDriver& ben, int ann_at_ben,
                      const std::filesystem::path& file, BenchReport& report) {
  const std::string file_name = file.filename().string();
  (void)ben.call("open_chat", nlohmann::json::array({ann_at_ben}));
  (void)ann.call("open_chat", nlohmann::json::array({ben_at_ann}));
  // The window's callback waits in the dialog, so a second connection does the picking.
  std::optional<AppDriver::Answer> attached;
  std::thread attach([&] { attached = ann.ask("call attach_file " + nlohmann::json::array({ben_at_ann}).dump(), 120s); });
  AppDriver dialog;
  const std::string connected = dialog.connect(network.apps()[0].driver_socket.string(), 10s);
  // The file's path typed into the dialog, wherever it starts.
  const std::string picking = connected.empty() ? pick_file_in_dialog(dialog, file, 30s) : connected;
  attach.join();
  if (!picking.empty()) {
    report.line("1 MiB file: not picked in the sender's file dialog (" + picking + ")");
    return false;
  }
  if (!attached || !attached->ok ||
      !ann.wait_property("staged_file_label", [&](const nlohmann::json& v) {
        return v.is_string() && v.get<std::string>().find(file_name) != std::string::npos;
      }, 60s)) {
    report.line("1 MiB file: not staged in the sender's composer (" + (attached ? attached->error : std::string("no answer")) +
                ")");
    return false;
  }
  const std::string caption = "ZZZ4 the 1 MiB file";
  const auto start = std::chrono::steady_clock::now();
  if (!ann.call("send_message", nlohmann::json::array({ben_at_ann, caption}))) {
    report.line("1 MiB file: the send was refused");
    return false;
  }
  const auto whole = ben.wait_property("message_rows", [&](const nlohmann::json& v) {
    return bench_file_row(v, caption).value("attachment_complete", false);
  }, 900s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t chunks = (kAttachmentBytes + kChunkBytes - 1) / kChunkBytes;
  const double floor = attachment_floor_seconds();
  if (!whole) {
    report.line(fmt::format("1 MiB file ({} chunks): not complete in the receiver's window after {:.0f} s", chunks, seconds));
    return false;
  }
  report.line(fmt::format("1 MiB file ({} chunks of {} bytes, {} unacknowledged at most), send to shown complete: "
                          "{:.1f} s ({:.2f} s a chunk)",
                          chunks, kChunkBytes, kUnacknowledgedWindow, seconds, seconds / static_cast<double>(chunks)));
  report.line(fmt::format("  floor of the cadences (half a pump tick to the first, 2 ticks for the message's own "
                          "acknowledgement, 2 a window of 8, the last window half a poll): {:.1f} s; ratio {:.2f}x "
                          "(goal <= 2x)",
                          floor, seconds / floor));
  return true;
}

// Two programs on a network of `args.nodes` plain nodes. False when the pair could not be made.
bool bench_device_to_device(const BenchArgs& args, BenchReport& report) {
  if (args.d2d_samples == 0) return true;
  NetworkOptions options = bench_options(args, "d2d", args.nodes);
  options.apps = 2;
  options.app_program = ZANTLE_E2E_APP_PROGRAM;
  TestNetwork network(options);
  if (auto reason = TestNetwork::unavailable_reason(options)) {
    report.line("device to device: not measured (" + *reason + ")");
    return true;
  }
  if (auto e = network.start(); !e.empty()) {
    report.line("device to device: network did not start: " + e);
    network.keep_run_folder(true);
    network.stop();
    return false;
  }
  network.wait_nodes_attached(network.nodes().size(), 300s);
  // The file of the attachment figure, in a folder of the sender's own (its path is typed into the
  // file dialog).
  const auto attachment_file = options.run_folder / "ann-files" / "zzz4-noise.bin";
  std::filesystem::create_directories(attachment_file.parent_path());
  {
    std::mt19937_64 rng(4);
    std::vector<char> noise(kAttachmentBytes);
    for (auto& b : noise) b = static_cast<char>(rng());
    std::ofstream out(attachment_file, std::ios::binary);
    out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (auto e = network.start_app(i); !e.empty()) {
      report.line("device to device: program did not start: " + e);
      network.keep_run_folder(true);
      network.stop();
      return false;
    }
  }
  const auto setup_started = std::chrono::steady_clock::now();
  const auto pair = establish_people(network, {"Ann Zzyzx", "Ben Qoph"}, [&](const std::string& stage) {
    std::printf("  d2d setup: %s after %.0f s\n", stage.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_started).count());
    std::fflush(stdout);
  });
  if (!pair.failed_stage.empty()) {
    report.line("device to device: the pair was not made (stage '" + pair.failed_stage + "' did not finish; logs in " +
                options.run_folder.string() + ")");
    network.keep_run_folder(true);
    network.stop();
    return false;
  }
  const int ben_at_ann = pair.ids[0][1];
  const int ann_at_ben = pair.ids[1][0];
  AppDriver& ann = network.driver(0);
  AppDriver& ben = network.driver(1);
  (void)ann.call("open_chat", nlohmann::json::array({ben_at_ann}));
  (void)ben.call("open_chat", nlohmann::json::array({ann_at_ben}));

  // Talking: each message answered within a second of being shown, so both sides sent within the
  // last 30 s. The pause is drawn anew each time (and not counted): answered at once, every send
  // would come at the same instant of the receiver's pump tick and measure one phase only.
  std::vector<double> talking;
  std::size_t talking_asked = 0;
  const auto limit = 120s;
  std::mt19937_64 phase(std::random_device{}());
  for (std::size_t i = 0; i < args.d2d_samples; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(phase)));
    const bool ann_sends = i % 2 == 0;
    ++talking_asked;
    auto ms = ann_sends ? d2d_send_to_shown(ann, ben_at_ann, ben, fmt::format("ZZZ9 talk {}", i), limit, args.keep_logs)
                        : d2d_send_to_shown(ben, ann_at_ben, ann, fmt::format("ZZZ9 talk {}", i), limit, args.keep_logs);
    if (ms) talking.push_back(*ms);
  }
  // The file right after the talk, while both sides still poll every second.
  bool attachment_ok = true;
  if (args.attachment) attachment_ok = bench_attachment(network, ann, ben_at_ann, ben, ann_at_ben, attachment_file, report);
  (void)ann.call("open_chat", nlohmann::json::array({ben_at_ann}));
  (void)ben.call("open_chat", nlohmann::json::array({ann_at_ben}));
  // Idle: at least 40 s of quiet before each message (the 30 s fast-poll window has closed on both
  // sides), and up to one 8 s poll period more, drawn anew each time: a fixed pause would land every
  // send at the same few instants of the receiver's poll period (its polls follow from the last
  // message's times), and measure those instants instead of the regime.
  std::vector<double> idle;
  std::size_t idle_asked = 0;
  for (std::size_t i = 0; i < args.idle_samples.value_or(args.d2d_samples); ++i) {
    std::this_thread::sleep_for(40s + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 7999)(phase)));
    const bool ann_sends = i % 2 == 0;
    ++idle_asked;
    auto ms = ann_sends ? d2d_send_to_shown(ann, ben_at_ann, ben, fmt::format("ZZZ9 idle {}", i), limit, args.keep_logs)
                        : d2d_send_to_shown(ben, ann_at_ben, ann, fmt::format("ZZZ9 idle {}", i), limit, args.keep_logs);
    if (ms) idle.push_back(*ms);
  }
  report.line(fmt::format("device to device send to shown, {} plain nodes, talking (receiver polled every 1 s): {}; p50 {}",
                          args.nodes, d2d_figures(talking, talking_asked), in_rounds(bench_percentile(talking, 0.5))));
  // The sender's pump (every 1 s) and the receiver's poll each add a wait drawn evenly over their
  // period: the floor is the sum of the two waits, network time taken as nothing.
  report.line("  floor of the sender's 1 s pump and a 1 s poll: p50 1.00 s, p95 1.68 s; ratio p50 " +
              (talking.empty() ? std::string("-") : fmt::format("{:.2f}x", bench_percentile(talking, 0.5) / 1000.0)) +
              ", p95 " + (talking.empty() ? std::string("-") : fmt::format("{:.2f}x", bench_percentile(talking, 0.95) / 1680.0)));
  report.line(fmt::format("device to device send to shown, receiver idle (polled every 8 s): {}; p50 {}",
                          d2d_figures(idle, idle_asked), in_rounds(bench_percentile(idle, 0.5))));
  report.line("  floor of the sender's 1 s pump and an 8 s poll: p50 4.50 s, p95 8.11 s; ratio p50 " +
              (idle.empty() ? std::string("-") : fmt::format("{:.2f}x", bench_percentile(idle, 0.5) / 4500.0)) + ", p95 " +
              (idle.empty() ? std::string("-") : fmt::format("{:.2f}x", bench_percentile(idle, 0.95) / 8110.0)));
  const bool all_shown = talking.size() == talking_asked && idle.size() == idle_asked && attachment_ok;
  network.keep_run_folder(!all_shown || args.keep_logs);
  if (args.keep_logs) report.line("  logs kept in " + options.run_folder.string());
  const auto left = network.stop();
  for (const auto& l : left) report.line("left behind: " + l);
  if (!all_shown) report.line("  (not every message was shown: logs kept in " + options.run_folder.string() + ")");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "--udp-echo") return udp_echo(static_cast<std::uint16_t>(std::atoi(a[1].c_str())), std::atoi(a[2].c_str()));
  if (a.size() == 4 && a[0] == "--udp-ping") {
    return udp_ping(a[1], static_cast<std::uint16_t>(std::atoi(a[2].c_str())), std::atoi(a[3].c_str()));
  }
  BenchArgs args;
  if (const char* run = std::getenv("ZANTLE_E2E_RUN"); run && *run) args.run = run;
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    const auto v = a[i + 1];
    if (a[i] == "--nodes") args.nodes = std::clamp<std::size_t>(std::strtoul(v.c_str(), nullptr, 10), 2, 200);
    else if (a[i] == "--ops") args.ops = std::clamp<std::size_t>(std::strtoul(v.c_str(), nullptr, 10), 1, 1000);
    else if (a[i] == "--idle-seconds") args.idle_seconds = std::clamp(std::atoi(v.c_str()), 1, 600);
    else if (a[i] == "--settle-seconds") args.settle_seconds = std::clamp(std::atoi(v.c_str()), 0, 1200);
    else if (a[i] == "--steady-seconds") args.steady_seconds = std::clamp(std::atoi(v.c_str()), 0, 600);
    else if (a[i] == "--converge-nodes") args.converge_nodes = std::min<std::size_t>(std::strtoul(v.c_str(), nullptr, 10), 200);
    else if (a[i] == "--d2d-samples") args.d2d_samples = std::min<std::size_t>(std::strtoul(v.c_str(), nullptr, 10), 50);
    else if (a[i] == "--idle-samples") args.idle_samples = std::min<std::size_t>(std::strtoul(v.c_str(), nullptr, 10), 50);
    else if (a[i] == "--attachment") args.attachment = v != "0";
    else if (a[i] == "--keep-logs") args.keep_logs = v == "1";
    else if (a[i] == "--skip-dht") args.skip_dht = v == "1";
    else if (a[i] == "--delay-ms") args.delay_ms = static_cast<unsigned>(std::clamp(std::atoi(v.c_str()), 0, 1000));
    else if (a[i] == "--out") args.out = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", a[i].c_str());
      return 2;
    }
  }
  NetworkOptions probe = bench_options(args, "probe", args.nodes);
  if (auto reason = TestNetwork::unavailable_reason(probe)) {
    std::printf("SKIPPED: %s\n", reason->c_str());
    return 0;
  }
  BenchReport report;
  report.line(fmt::format("zantle end-to-end bench, each link delayed {} ms each way, {} hardware threads, load {}",
                          args.delay_ms, std::thread::hardware_concurrency(),
                          [] {
                            std::ifstream l("/proc/loadavg");
                            std::string s;
                            std::getline(l, s);
                            return s;
                          }()));
  const bool ok = args.skip_dht || bench_main_network(args, report);
  bench_convergence(args, report);
  const bool d2d_ok = bench_device_to_device(args, report);
  report.save(args.out);
  if (!d2d_ok) return 1;
  return ok ? 0 : 1;
}
