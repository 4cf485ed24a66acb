// brisel_test_node: one whole Brisel node for the end-to-end test network. It runs only inside the
// network namespace the harness made and names (--netns, under `ip netns exec`), keeps its state in --data, points its
// bootstrap at the test's (--bootstrap, the same text as the program's ZANTLE_BOOTSTRAP), writes its
// log to --log, and tells the harness on standard output what it is and how attached it is:
//   started <node public key>
//   attachment <state> public=<0|1> reliable=<n> live=<n>
//   table entries=<n> live=<n>        (the routing table, every 2 s while it changes)
//   control <path>                    (the control socket is listening)
//   stopped
// The node also answers one command per line on the Unix socket --control (<data>/control.sock when not
// given; a socket path holds 107 bytes, so the harness picks a short one) in the program driver's
// protocol ("ok <json>" or "error <text>"), for the DHT scenarios and benchmarks:
//   dht-create [subkeys]           -> {"key": K, "us": t}
//   dht-set K SUBKEY HEX           -> {"us": t, "rpcs": n}   (value given as hex)
//   dht-get K SUBKEY               -> {"us": t, "rpcs": n, "value": HEX or null}
//   dht-hop K SUBKEY COUNT         -> {"get_us": [t...], "set_us": [t...], "set_accepted": n, "asked": n}
//   status                         -> {"entries": n, "live": n}
// where t is the call's duration in microseconds and n the RPC messages the node sent meanwhile
// (all of them: background pings in that window count too). Records are used without safety
// routes: each RPC goes straight to the node that holds the value. dht-hop is one hop of those
// RPCs, the baseline the bench sets the fanouts against: it asks the table's live peers in turn for
// K's SUBKEY until one holds it, then puts COUNT GetValueQ (descriptor wanted, as a fanout's first
// question to a node) and COUNT SetValueQ (that value and its descriptor back) to that peer, one
// after the other, each timed on its own.
// SIGTERM or SIGINT detaches and shuts the node down; the exit code is 0 after a clean stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brisel-core/src/brisel_api/api.hpp"
#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/node/routing_table_bridge.hpp"
#include "brisel-core/src/rpc_processor/rpc_processor.hpp"
#include "brisel-core/src/rpc_processor/value_fanout_common.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/malloc_arenas.hpp"
#include "brisel-tools/src/runtime.hpp"
#include "src/backend/bootstrap_setting.hpp"

namespace {

struct TestNodeArgs {
  std::string netns;
  std::string data;
  std::string bootstrap;
  std::string log_path;
  std::string control_path;
  std::string name = "brisel-test-node";
  brisel::LogLevel level = brisel::LogLevel::Info;
  std::size_t threads = 2;
};

void usage() {
  std::fprintf(stderr,
               "usage: brisel_test_node --netns NAME --data DIR --bootstrap LIST [--log FILE] [--log-level error|warn|info|debug|trace]\n"
               "                        [--name NAME] [--threads N] [--control SOCKET]\n");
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
    else if (flag == "--control") a.control_path = value;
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

// ---- the control socket ----

std::string node_hex(brisel::ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<brisel::Bytes> node_unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  brisel::Bytes out(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string node_json_text(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out.push_back(c);
  }
  return out + "\"";
}

class NodeControl {
 public:
  NodeControl(brisel::Runtime& runtime, brisel::BriselAPI api)
      : runtime_(runtime), api_(api), context_(api, brisel::SafetySelection{brisel::Sequencing::PreferUnordered}) {}

  std::string answer(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "status") {
      auto table = routing_table();
      if (!table) return "error no routing table";
      std::uint64_t entries = 0;
      for (const auto n : table->bucket_entry_counts(brisel::CRYPTO_KIND_BRS0)) entries += n;
      return fmt::format("ok {{\"entries\":{},\"live\":{}}}", entries, table->live_entry_count());
    }
    // What the node sent and received, summed over every peer the table knows.
    if (word == "stats") {
      const auto [sent, rcvd] = message_counts();
      return fmt::format("ok {{\"sent\":{},\"rcvd\":{}}}", sent, rcvd);
    }
    // The allocator's own account: bytes in use and bytes free inside its heaps (kept, not
    // returned), so that an idle node's private memory can be told apart into the two.
    if (word == "heap") {
#if defined(__GLIBC__)
      const struct mallinfo2 m = ::mallinfo2();
      return fmt::format("ok {{\"in_use\":{},\"free\":{},\"mapped\":{}}}", m.uordblks, m.fordblks, m.hblkhd);
#else
      return "error no heap figures here";
#endif
    }
    // `count` status questions to the node of `key`, one after the other: the bench sets the two
    // processes' CPU over them against the messages they exchanged, the cost of one message.
    if (word == "status-burst") {
      std::string key_text;
      std::size_t count = 0;
      in >> key_text >> count;
      auto id = brisel::typed_from_text<brisel::NodeId>(key_text);
      if (!id) return "error bad node id";
      auto table = routing_table();
      auto registry = api_.core_context();
      auto rpc = registry ? registry->lookup<brisel::RPCProcessor>() : nullptr;
      if (!table || !rpc) return "error the node is not running";
      auto ref = table->lookup_node_ref(*id);
      if (!ref || !*ref) return "error the node does not know that peer";
      const brisel::FilteredNodeRef to(**ref, brisel::domain_filter(brisel::RoutingDomain::PublicInternet),
                                       brisel::Sequencing::PreferUnordered);
      std::size_t answered = 0;
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < std::min<std::size_t>(count, 100000); ++i) {
        auto r = runtime_.block_on(rpc->rpc_call_status(brisel::Destination::direct(brisel::table_rpc_node_ref(to))));
        if (r && std::holds_alternative<brisel::StatusAnswered>(*r)) ++answered;
      }
      return fmt::format("ok {{\"us\":{},\"answered\":{}}}", micros_since(start), answered);
    }
    if (word == "dht-create") {
      std::uint16_t subkeys = 1;
      in >> subkeys;
      const auto start = std::chrono::steady_clock::now();
      auto created = runtime_.block_on(context_.create_dht_record(brisel::CRYPTO_KIND_BRS0,
                                                                  brisel::DHTSchemaDFLT{std::max<std::uint16_t>(subkeys, 1)},
                                                                  std::nullopt));
      if (!created) return "error " + created.error().to_string();
      const std::string key = brisel::record_key_display(created->key);
      opened_.insert(key);
      return fmt::format("ok {{\"key\":{},\"us\":{}}}", node_json_text(key), micros_since(start));
    }
    if (word == "dht-set" || word == "dht-get") {
      std::string key_text, hex;
      std::uint32_t subkey = 0;
      in >> key_text >> subkey;
      auto key = brisel::record_key_from_text(key_text);
      if (!key) return "error bad record key";
      if (!opened_.contains(key_text)) {
        auto opened = runtime_.block_on(context_.open_dht_record(*key, std::nullopt));
        if (!opened) return "error open: " + opened.error().to_string();
        opened_.insert(key_text);
      }
      const std::uint64_t sent_before = messages_sent();
      const auto start = std::chrono::steady_clock::now();
      // The ends of the operation, to line its timeline up with the node's debug lines.
      BRISEL_DEBUG("control", "{} {} started", word, key_text);
      struct Ended {
        const std::string& word;
        const std::string& key;
        ~Ended() { BRISEL_DEBUG("control", "{} {} ended", word, key); }
      } ended{word, key_text};
      if (word == "dht-set") {
        in >> hex;
        auto data = node_unhex(hex);
        if (!data) return "error the value is not hex";
        auto set = runtime_.block_on(context_.set_dht_value(*key, subkey, std::move(*data), std::nullopt));
        const auto us = micros_since(start);
        if (!set) return "error " + set.error().to_string();
        return fmt::format("ok {{\"us\":{},\"rpcs\":{},\"newer\":{}}}", us, messages_sent() - sent_before,
                           set->has_value() ? "true" : "false");
      }
      auto got = runtime_.block_on(context_.get_dht_value(*key, subkey, true));
      const auto us = micros_since(start);
      if (!got) return "error " + got.error().to_string();
      return fmt::format("ok {{\"us\":{},\"rpcs\":{},\"value\":{}}}", us, messages_sent() - sent_before,
                         *got ? node_json_text(node_hex(brisel::ByteView((*got)->data.data(), (*got)->data.size()))) : std::string("null"));
    }
    if (word == "dht-hop") {
      std::string key_text;
      std::uint32_t subkey = 0;
      std::size_t count = 0;
      in >> key_text >> subkey >> count;
      auto key = brisel::record_key_from_text(key_text);
      if (!key) return "error bad record key";
      auto table = routing_table();
      auto registry = api_.core_context();
      auto rpc = registry ? registry->lookup<brisel::RPCProcessor>() : nullptr;
      if (!table || !rpc) return "error the node is not running";
      auto peers = table->take_entry_snapshot(brisel::get_raw_timestamp(), brisel::BucketEntryState::Unreliable);
      if (!peers) return "error no live peers";
      return runtime_.block_on(dht_hop(rpc, peers, key->opaque_record_key(), subkey, std::clamp<std::size_t>(count, 1, 1000)));
    }
    return "error unknown command " + word;
  }

 private:
  // One value question to `dest` and its answer detail; none when it failed or had no answer.
  static brisel::Task<std::optional<brisel::RPCAnswerDetail>> hop_exchange(brisel::RPCProcessor& rpc,
                                                                         const brisel::Destination& dest,
                                                                         const brisel::OpaqueRecordKey& key,
                                                                         brisel::RPCQuestionDetail detail,
                                                                         brisel::QuestionContext context) {
    auto prologue = brisel::value_fanout::call_prologue(rpc, dest, key, "no private routes here");
    if (!prologue) co_return std::nullopt;
    auto exchanged = co_await rpc.dht_question_exchange(
        dest, std::move(detail), std::make_shared<const brisel::QuestionContext>(std::move(context)), std::nullopt,
        brisel::QuestionText(std::string()), brisel::FanoutWindDown::hold(rpc.fanout_wind_down()));
    if (!exchanged || !exchanged->is_value()) co_return std::nullopt;
    co_return std::move((*exchanged)->answer);
  }

  static brisel::Task<std::string> dht_hop(std::shared_ptr<brisel::RPCProcessor> rpc, brisel::EntrySnapshotSetPtr peers,
                                           brisel::OpaqueRecordKey key, brisel::ValueSubkey subkey, std::size_t count) {
    auto get_q = [&] {
      return brisel::RPCQuestionDetail{brisel::RPCOperationGetValueQ{key, subkey, true}};
    };
    auto get_context = [&] { return brisel::QuestionContext{brisel::ValidateGetValueContext{key, std::nullopt, subkey}}; };
    std::optional<brisel::Destination> holder;
    std::optional<brisel::SignedValueData> value;
    std::optional<brisel::SignedValueDescriptor> descriptor;
    std::size_t asked = 0;
    for (const auto& peer : *peers) {
      const brisel::FilteredNodeRef to(peer.node_ref, brisel::domain_filter(brisel::RoutingDomain::PublicInternet),
                                       brisel::Sequencing::PreferUnordered);
      auto dest = brisel::Destination::direct(brisel::table_rpc_node_ref(to));
      ++asked;
      // Each question and context a named local: g++ 12 destroys a temporary of a co_await's
      // argument list twice.
      auto question = get_q();
      auto context = get_context();
      auto answer = co_await hop_exchange(*rpc, dest, key, std::move(question), std::move(context));
      auto* a = answer ? std::get_if<brisel::RPCOperationGetValueA>(&answer->value) : nullptr;
      if (a && a->value && a->descriptor) {
        holder = std::move(dest);
        value = std::move(a->value);
        descriptor = std::move(a->descriptor);
        break;
      }
    }
    if (!holder) co_return fmt::format("error none of the {} live peers asked holds the value", asked);
    std::vector<long long> get_us, set_us;
    std::size_t set_accepted = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto get_question = get_q();
      auto get_ctx = get_context();
      auto start = std::chrono::steady_clock::now();
      auto got = co_await hop_exchange(*rpc, *holder, key, std::move(get_question), std::move(get_ctx));
      if (got && std::holds_alternative<brisel::RPCOperationGetValueA>(got->value)) get_us.push_back(micros_since(start));
      brisel::RPCQuestionDetail set_question{brisel::RPCOperationSetValueQ{key, subkey, *value, *descriptor}};
      brisel::QuestionContext set_ctx{brisel::ValidateSetValueContext{key, *descriptor, subkey}};
      start = std::chrono::steady_clock::now();
      auto set = co_await hop_exchange(*rpc, *holder, key, std::move(set_question), std::move(set_ctx));
      auto* s = set ? std::get_if<brisel::RPCOperationSetValueA>(&set->value) : nullptr;
      if (s) {
        set_us.push_back(micros_since(start));
        if (s->accepted) ++set_accepted;
      }
    }
    co_return fmt::format("ok {{\"get_us\":[{}],\"set_us\":[{}],\"set_accepted\":{},\"asked\":{}}}",
                          fmt::join(get_us, ","), fmt::join(set_us, ","), set_accepted, asked);
  }

  static long long micros_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  }
  std::shared_ptr<brisel::RoutingTable> routing_table() const {
    auto registry = api_.core_context();
    if (!registry) return nullptr;
    return registry->lookup<brisel::RoutingTable>();
  }
  // RPC messages sent to and received from every peer the table knows, dead ones included.
  std::pair<std::uint64_t, std::uint64_t> message_counts() const {
    auto table = routing_table();
    if (!table) return {0, 0};
    std::uint64_t sent = 0, rcvd = 0;
    auto snapshot = table->take_entry_snapshot(brisel::get_raw_timestamp(), brisel::BucketEntryState::Punished);
    if (snapshot) {
      for (const auto& e : *snapshot) {
        sent += e.rpc_stats.messages_sent;
        rcvd += e.rpc_stats.messages_rcvd;
      }
    }
    return {sent, rcvd};
  }
  std::uint64_t messages_sent() const { return message_counts().first; }

  brisel::Runtime& runtime_;
  brisel::BriselAPI api_;
  brisel::RoutingContext context_;
  std::set<std::string> opened_;
};

// The connection being served, shut down with the listener so that a stop never waits on a client.
std::atomic<int> g_control_client{-1};

// Serves one connection at a time on its own thread until the listening socket is shut down.
void serve_control(int listener, NodeControl& control) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    g_control_client = fd;
    std::string pending;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      if (pending.size() > (1u << 20)) break;
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string reply = control.answer(pending.substr(0, nl)) + "\n";
        pending.erase(0, nl + 1);
        std::size_t sent = 0;
        while (sent < reply.size()) {
          const ssize_t w = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<std::size_t>(w);
        }
      }
    }
    g_control_client = -1;
    ::close(fd);
  }
}

int listen_control(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  brisel::limit_malloc_arenas();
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
  // ZANTLE_E2E_NODE_DEBUG_TARGETS="fanout,dht": debug lines of just those targets, for a timeline of
  // one operation without every other line of the node.
  if (const char* targets = std::getenv("ZANTLE_E2E_NODE_DEBUG_TARGETS"); targets && *targets) {
    std::vector<std::string> chosen;
    std::string list = targets;
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) chosen.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
    const brisel::LogLevel base = args->level;
    brisel::set_max_log_level(brisel::LogLevel::Debug);
    brisel::set_log_filter([chosen, base](brisel::LogLevel l, std::string_view target) {
      if (l <= base) return true;
      if (l != brisel::LogLevel::Debug) return false;
      return std::find(chosen.begin(), chosen.end(), target) != chosen.end();
    });
  }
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

  std::optional<NodeControl> control;
  int control_fd = -1;
  std::thread control_thread;
  const std::string control_path = args->control_path.empty() ? data + "/control.sock" : args->control_path;
  control_fd = listen_control(control_path);
  if (control_fd < 0) {
    std::fprintf(stderr, "brisel_test_node: cannot listen on %s (no control socket)\n", control_path.c_str());
  } else {
    control.emplace(runtime, api);
    control_thread = std::thread([control_fd, &control] { serve_control(control_fd, *control); });
    tell("control " + control_path);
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
  if (control_fd >= 0) {
    // accept() returns once the socket is shut down; a command in progress finishes first.
    ::shutdown(control_fd, SHUT_RDWR);
    if (const int client = g_control_client.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    control_thread.join();
    ::close(control_fd);
    ::unlink(control_path.c_str());
  }
  (void)runtime.block_on(api.detach());
  runtime.block_on(api.shutdown());
  tell("stopped");
  brisel::set_log_sink({});
  return 0;
}
