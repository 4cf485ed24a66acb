/*
 * Runs a cluster of real nodes in one process, each with its own runtime inside its own network
 * namespace, and gives tests ways to start, introduce, watch and stop them. Configurations are
 * made first, then runtimes enter their namespaces, then nodes start in parallel and their ids are
 * recorded in index order. Waiting is paced by the tick events of one source node, counted in the
 * shared seen_ state. Functions that return a string report failure in it, and an empty string
 * means success. A node whose api is null counts as not running and is skipped by the checks.
 */
#include "brisel-core/testing/rt_netns_cluster.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/events/tick_event.hpp"
#include "brisel-core/src/routing_table/routing_table.hpp"
#include "brisel-core/src/types/base64url.hpp"

namespace brisel::testing {

namespace asio = boost::asio;

// Builds one line of '|'-separated fields followed by the signature over them; port 5150 gives the
// field "U5150,T5150". Returns an empty string when signing fails, which callers must check.
std::string signed_bootstrap_record(const KeyPair& signer, const PublicKey& node_key, const Address& address,
                                    std::uint16_t port) {
  // The signature covers this text byte for byte, including the last '|', so the body must be sent
  // exactly as it was signed.
  const std::string body = fmt::format("1|0|BRS0:{}|{}|U{},T{}|{}|", encode_base64url(node_key.value.view()),
                                       address.to_string(), port, port, static_cast<std::uint64_t>(std::time(nullptr)));
  Brs0CryptoSystem brs0;
  auto sig = brs0.sign(keypair_public_key(signer), keypair_secret_key(signer),
                       ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!sig) return {};
  return body + "BRS0:" + encode_base64url(sig->value.view());
}

// After an explicit stop() there are no nodes and no harness left, so this second call does
// nothing.
RtNetnsCluster::~RtNetnsCluster() { (void)stop(); }

namespace {

// Every thread's backtrace of this process into `path` (gdb attached for a moment, bounded), and
// its text. gdb writes the file itself: it stops every thread of this process, the one that would
// read a pipe from it too.
std::string all_thread_backtraces(const std::string& path) {
  std::string text;
  if (NetnsHarness::sh("command -v gdb").first == 0) {
    (void)NetnsHarness::sh(fmt::format("timeout -s KILL 60 gdb -p {} -batch -nx -ex 'set pagination off' "
                                       "-ex 'thread apply all bt' </dev/null >{} 2>&1",
                                       ::getpid(), path));
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      std::array<char, 4096> buf{};
      std::size_t got = 0;
      while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) text.append(buf.data(), got);
      std::fclose(f);
    }
    // gdb's error output goes to the same file, so the text returned here may be gdb's reason for
    // failing rather than a backtrace.
    if (!text.empty()) return text;
    text = "(gdb gave no backtrace)\n";
  } else {
    text = "(gdb is not installed: no backtrace)\n";
  }
  // The report names this file: it says why it holds no backtrace.
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return text;
}

}  // namespace

// Shuts the given nodes down in parallel, one thread each, with a single stop_limit for all of
// them together. It returns only when all have finished; if the limit passes, it reports the hung
// nodes and ends the process.
void RtNetnsCluster::stop_nodes(const std::vector<std::size_t>& which, bool free_runtimes) {
  struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> done;
  };
  // Shared with the threads, because a hung one may still be using it after the wait below has
  // given up.
  auto progress = std::make_shared<Progress>();
  progress->done.assign(which.size(), false);
  std::vector<std::thread> stopping;
  for (std::size_t k = 0; k < which.size(); ++k) {
    stopping.emplace_back([progress, k, node = nodes[which[k]].get(), free_runtimes] {
      try {
        node->shutdown();
        // Freed on this thread, so a runtime that hangs while being destroyed falls under the same
        // time limit as the shutdown.
        if (free_runtimes) node->runtime.reset();
      } catch (const std::exception& e) {
        // An exception leaving a std::thread would terminate the process. It is printed instead,
        // and the node still counts as done.
        std::fprintf(stderr, "a node's shutdown threw: %s\n", e.what());
      }
      {
        std::lock_guard lock(progress->mutex);
        progress->done[k] = true;
      }
      progress->changed.notify_all();
    });
  }
  bool all = false;
  {
    std::unique_lock lock(progress->mutex);
    all = progress->changed.wait_for(lock, stop_limit, [&] {
      return std::all_of(progress->done.begin(), progress->done.end(), [](bool d) { return d; });
    });
  }
  // Each thread has set its flag and has only a notify left to do, so these joins end at once.
  if (all) {
    for (auto& t : stopping) t.join();
    return;
  }
  std::string hung;
  {
    std::lock_guard lock(progress->mutex);
    for (std::size_t k = 0; k < which.size(); ++k)
      if (!progress->done[k]) hung += fmt::format(" {}", which[k]);
  }
  const std::string prefix = harness ? harness->prefix() : std::string("rtns");
  const std::string path = "/tmp/" + prefix + "stop-hang.txt";
  const std::string traces = all_thread_backtraces(path);
  // Only the first 60000 characters go to stderr; the file holds the whole text.
  std::fprintf(stderr, "FAILED: node(s)%s did not shut down within %lld ms; every thread's backtrace is in %s:\n%s\n",
               hung.c_str(), static_cast<long long>(stop_limit.count()), path.c_str(), traces.substr(0, 60000).c_str());
  // Runs while the harness still exists, so the callback can still look at the namespaces.
  if (on_stop_hang) on_stop_hang();
  // The hung shutdown still uses its node and runtime, so neither can be freed or stopped here;
  // what lives outside the process goes, then the process ends rather than hang.
  harness.reset();
  std::fflush(stdout);
  std::fflush(stderr);
  // A normal return would destroy threads that are still joinable, which calls std::terminate, and
  // a normal exit would run static destructors under the hung shutdown. _Exit skips both and need
  // not flush stdio, hence the flushes before it.
  std::_Exit(EXIT_FAILURE);
}

// The node stays in nodes, so the other indexes keep their meaning. If it was the tick source, the
// first other running node takes over, or wait_tick would no longer see ticks: stopping source 0
// of three running nodes makes node 1 the source.
void RtNetnsCluster::stop_node(std::size_t i) {
  stop_nodes({i}, false);
  if (seen_->source.load() != i) return;
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    if (j != i && nodes[j]->api) {
      seen_->source = j;
      break;
    }
  }
  seen_->changed.notify_all();
}

bool RtNetnsCluster::stop() {
  std::vector<std::size_t> all(nodes.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  stop_nodes(all, true);
  nodes.clear();
  if (!harness) return true;
  // Copied before the harness is destroyed, because the check below looks for leftover namespaces
  // by this prefix. The result is true only when none remain.
  const std::string prefix = harness->prefix();
  harness.reset();
  return NetnsHarness::sh("ip netns list").second.find(prefix) == std::string::npos;
}

WiredNodeConfig RtNetnsCluster::node_config(std::size_t i, const std::map<std::size_t, HandlerMaker>& find_node_handlers,
                                            std::shared_ptr<StatusAnswerSlot> own_status) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // wait_until reads this list by node index, so configurations have to be made in index order,
  // one for each node.
  find_node_questions.push_back(counter);
  HandlerMaker replaced;
  if (auto h = find_node_handlers.find(i); h != find_node_handlers.end()) replaced = h->second;
  WiredNodeConfig c = netns_node_config(*harness, i, fmt::format("rtns{}", i));
  c.customize = [i, counter, replaced, own_status, extra = customize_node](NodeComponentOptions& o) {
    // Wraps the handler setup already in the options: that runs first, then the handlers here are
    // set over it.
    o.rpc_handlers = [before = std::move(o.rpc_handlers), counter, replaced, own_status](const std::shared_ptr<RPCProcessor>& rpc) {
      if (before) before(rpc);
      // The processor outlives its handlers (they run inside its processing).
      RPCProcessor* raw = rpc.get();
      if (own_status) {
        // The node's own answer, which carries its node status and the asker's address: the
        // routing domains' pings rest on both.
        rpc->set_operation_handler("StatusQ", [raw, own_status](RPCMessage m) {
          // The slot is filled only after the node has been built, so both pointers are checked on
          // each question.
          if (own_status->flows) own_status->flows->record(m);
          if (own_status->answers) ++*own_status->answers;
          return raw->process_status_q(std::move(m));
        });
      }
      // A replacement handler is stored in the processor itself; a strong pointer in it would form
      // a cycle and keep the processor alive.
      std::weak_ptr<RPCProcessor> weak = rpc;
      RPCOperationHandler inner;
      if (replaced) {
        inner = replaced(weak);
      } else {
        inner = [raw](RPCMessage m) { return raw->process_find_node_q(std::move(m)); };
      }
      // Counts each question before passing it on, whether a replacement or the node's own handler
      // answers it.
      rpc->set_operation_handler("FindNodeQ", [counter, inner](RPCMessage m) {
        ++*counter;
        return inner(std::move(m));
      });
    };
    if (extra) extra(i, o);
  };
  return c;
}

// Starts nodes from up to but not including to. Ranges must be started in order, because ids is
// appended to and ids[i] has to belong to nodes[i]. On failure no id of the range is recorded.
std::string RtNetnsCluster::start_nodes(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    // A socket belongs to the namespace its thread was in when opening it, so each runtime has to
    // enter its namespace before its node starts.
    if (!harness->enter_runtime(*nodes[i]->runtime, 2, i)) return fmt::format("node {} did not enter its namespace", i);
  }
  // Each node starts on its own runtime: all at once, which is most of a large cluster's set-up.
  std::vector<std::string> failures(to - from);
  {
    std::vector<std::thread> starting;
    for (std::size_t i = from; i < to; ++i) {
      starting.emplace_back([this, i, from, &failures] {
        auto started = nodes[i]->start();
        if (!started) {
          // Each thread writes only its own slot, so no lock is needed; with from 3, node 5 writes
          // slot 2. The slots are read after the joins.
          failures[i - from] = fmt::format("node {}: {}", i, started.error());
        } else if (!nodes[i]->attach()) {
          failures[i - from] = fmt::format("node {}: network did not start", i);
        }
      });
    }
    for (auto& t : starting) t.join();
  }
  for (const auto& f : failures)
    if (!f.empty()) return f;
  for (std::size_t i = from; i < to; ++i) ids.push_back(nodes[i]->node_id());
  for (std::size_t i = from; i < to; ++i) {
    // The bus drops its subscriptions when the node shuts down; the handler holds only the counter.
    // Every node's ticks are seen, those of the source node count.
    nodes[i]->registry->event_bus().subscribe<TickEvent>([seen = seen_, i](std::shared_ptr<const TickEvent>) -> asio::awaitable<void> {
      if (seen->source.load() != i) co_return;
      {
        std::lock_guard lock(seen->mutex);
        ++seen->count;
      }
      seen->changed.notify_all();
      co_return;
    });
  }
  return {};
}

// Gives node i the peer info of node j and has it ask j for its status. Only a real answer counts
// as success, and ref is written only then.
std::string RtNetnsCluster::introduce(std::size_t i, std::size_t j, std::optional<FilteredNodeRef>* ref) {
  auto known = nodes[i]->know(public_info(j));
  if (!known) return known.error();
  auto answered = nodes[i]->ask_status(*known);
  if (!answered) return fmt::format("{} -> {} unanswered: {}", i, j, answered.error().to_string());
  if (!answered->is_value()) return fmt::format("{} -> {} unanswered: {}", i, j, answered->to_string());
  if (ref) *ref = std::move(*known);
  return {};
}

// Goes through the ordered pairs, so 3 nodes make 6 introductions, and stops at the first failure.
// In refs the diagonal stays empty.
std::string RtNetnsCluster::introduce_all(std::vector<std::vector<std::optional<FilteredNodeRef>>>* refs) {
  if (refs) refs->assign(nodes.size(), std::vector<std::optional<FilteredNodeRef>>(nodes.size()));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (i == j) continue;
      if (auto failed = introduce(i, j, refs ? &(*refs)[i][j] : nullptr); !failed.empty()) return failed;
    }
  }
  return {};
}

// Starts all nodes and sets their own peer info by hand. No node knows another yet; tests do that
// with introduce or introduce_all.
std::string RtNetnsCluster::start(std::size_t n, std::map<std::size_t, HandlerMaker> find_node_handlers) {
  if (auto reason = NetnsHarness::unavailable_reason()) return *reason;
  harness.emplace(n);
  if (!harness->error().empty()) return harness->error();
  for (std::size_t i = 0; i < n; ++i) nodes.push_back(std::make_unique<WiredNode>(node_config(i, find_node_handlers)));
  if (auto failed = start_nodes(0, n); !failed.empty()) return failed;
  for (std::size_t i = 0; i < n; ++i) publish(i);
  return {};
}

// Starts a cluster whose nodes find each other through a DNS bootstrap record. The order matters:
// node 0 starts alone because the record needs its bound port, then DNS serves the record, and
// only then do the nodes that look it up start.
std::string RtNetnsCluster::start_bootstrapped(std::size_t n, std::map<std::size_t, HandlerMaker> find_node_handlers,
                                               std::vector<std::size_t> behind_nat) {
  for (std::size_t i : behind_nat)
    if (i == 0) return "node 0 is the bootstrap node and cannot be behind NAT";
  if (auto reason = NetnsHarness::unavailable_reason()) return *reason;
  if (NetnsHarness::sh("command -v dnsmasq").first != 0) return "dnsmasq is not installed";
  bootstrapped_ = true;
  harness.emplace(n, NetnsHarness::Options{.public_ipv4 = true, .behind_nat = std::move(behind_nat)});
  if (!harness->error().empty()) return harness->error();
  const KeyPair signer = Brs0CryptoSystem().generate_keypair();
  const std::string resolver = harness->bridge_ipv4().to_string() + ":53";
  for (std::size_t i = 0; i < n; ++i) {
    // The handlers need the node's counters, but the configuration exists before the node does.
    // This slot is captured empty and filled once the node is built.
    auto answers = std::make_shared<StatusAnswerSlot>();
    WiredNodeConfig c = node_config(i, find_node_handlers, answers);
    c.native_network = true;
    c.real_routing_domains = true;
    c.configure = [i, signer, resolver, extra = configure_node](BriselConfig& config) {
      auto& rt = config.network.routing_table;
      // Node 0 is what the record points to, so it gets no bootstrap name itself.
      rt.bootstrap = i == 0 ? std::vector<std::string>{} : std::vector<std::string>{std::string(kClusterBootstrapName)};
      rt.bootstrap_keys = {keypair_public_key(signer)};
      rt.bootstrap_resolvers = {resolver};
      if (extra) extra(i, config);
    };
    nodes.push_back(std::make_unique<WiredNode>(std::move(c)));
    answers->answers = nodes.back()->status_answers;
    answers->flows = nodes.back()->status_flows;
  }
  if (auto failed = start_nodes(0, 1); !failed.empty()) return failed;
  // Node 0's record names the port its native network bound (the first free one from 5150).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  PeerInfoPtr first;
  while (!(first = nodes[0]->published_peer_info(RoutingDomain::PublicInternet))) {
    if (std::chrono::steady_clock::now() >= deadline) return "node 0 published no PublicInternet peer info";
    (void)wait_tick(std::chrono::seconds(1));
  }
  std::optional<std::uint16_t> port;
  for (const auto& d : first->node_info.dial_info_detail_list) {
    const SocketAddress sa = dial_info_socket_address(d.dial_info);
    // Other dial info may name other addresses; only the port at the public IPv4 address belongs
    // in the record.
    if (sa.address == harness->public_ipv4(0)) port = sa.port;
  }
  if (!port) return "node 0 published no dial info at its public IPv4 address";
  const NodeId id0 = nodes[0]->node_id();
  const std::string record = signed_bootstrap_record(signer, PublicKey{id0.kind, BarePublicKey(id0.value.view())},
                                                     harness->public_ipv4(0), *port);
  if (record.empty()) return "the bootstrap record could not be signed";
  if (auto failed = harness->start_dns({{std::string(kClusterBootstrapName), record}}); !failed.empty()) return failed;
  if (held_back >= n) return "node 0 cannot be held back";
  // With n = 5 and held_back = 2, this starts nodes 1 and 2 and leaves 3 and 4 for
  // start_held_back.
  return start_nodes(1, n - held_back);
}

std::string RtNetnsCluster::start_held_back() {
  // ids has one entry per started node: with 5 nodes and 2 held back it holds 3, and starting
  // begins at index 3. held_back is cleared before the start, so after a failed start another call
  // is refused here.
  if (ids.size() + held_back != nodes.size()) return "no nodes are held back";
  const std::size_t from = ids.size();
  held_back = 0;
  return start_nodes(from, nodes.size());
}

std::vector<NodeId> RtNetnsCluster::others(std::size_t i) const {
  std::vector<NodeId> out;
  for (std::size_t j = 0; j < ids.size(); ++j)
    if (j != i && nodes[j]->api) out.push_back(ids[j]);
  return out;
}

// A bootstrapped node publishes its own peer info, so this can be null until it has. Otherwise the
// info is signed on request.
PeerInfoPtr RtNetnsCluster::public_info(std::size_t i) const {
  if (bootstrapped_) return nodes[i]->published_peer_info(RoutingDomain::PublicInternet);
  return nodes[i]->signed_peer_info(RoutingDomain::PublicInternet);
}

void RtNetnsCluster::publish(std::size_t i) {
  WiredNode& node = *nodes[i];
  auto state = node.domains.state(RoutingDomain::PublicInternet);
  auto own = node.signed_peer_info(RoutingDomain::PublicInternet);
  // The peer info is signed before the lock is taken; under it, the info and both ready flags
  // change together for readers that take the same mutex.
  std::lock_guard lock(state->mutex);
  state->own_peer_info = std::move(own);
  state->inbound_ready = true;
  state->outbound_ready = true;
}

// Empty buckets are left out: counts of 3, 0 and 2 give " total=5 b0=3 b2=2".
std::string RtNetnsCluster::bucket_line(std::size_t i) const {
  auto counts = nodes[i]->registry->lookup<RoutingTable>()->bucket_entry_counts(CRYPTO_KIND_BRS0);
  std::string out;
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < counts.size(); ++b) {
    total += counts[b];
    if (counts[b]) out += fmt::format(" b{}={}", b, counts[b]);
  }
  return fmt::format(" total={}{}", total, out);
}

// Looks at the present moment: each running node must hold every other running node at minimum or
// a higher state in the enum's order.
bool RtNetnsCluster::all_hold_all(BucketEntryState minimum) const {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]->api) continue;
    const auto want = others(i);
    if (count_known(*nodes[i], want, minimum) != want.size()) return false;
  }
  return true;
}

// Pairs may reach minimum at different times. Once seen there, a pair stays in held even if its
// state drops later, so a brief dip does not undo progress. At the end, each pair must also still
// have an entry at Missing or above.
bool RtNetnsCluster::wait_each_held(BucketEntryState minimum, std::chrono::milliseconds limit) {
  std::set<std::pair<std::size_t, std::size_t>> held;
  const auto each_held = [&] {
    bool every = true;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i]->api) continue;
      for (std::size_t j = 0; j < ids.size(); ++j) {
        if (j == i || !nodes[j]->api || held.contains({i, j})) continue;
        const auto state = entry_state(*nodes[i], ids[j]);
        if (state && *state >= minimum) {
          held.emplace(i, j);
        } else {
          every = false;
        }
      }
    }
    return every && all_hold_all(BucketEntryState::Missing);
  };
  if (wait_until(each_held, limit)) return true;
  std::printf("held below %s now (%zu pairs never held so):\n%s", std::string(bucket_entry_state_name(minimum)).c_str(),
              [&] {
                std::size_t running = 0;
                for (const auto& n : nodes) running += n->api ? 1 : 0;
                // Pairs are ordered, so 4 running nodes make 4 * 3 = 12.
                return running * (running - 1) - held.size();
              }(),
              held_below(minimum).c_str());
  std::fflush(stdout);
  return false;
}

// The same rule as wait_each_held for a single holder, but the result names the nodes it never
// held; an empty string means success.
std::string RtNetnsCluster::wait_node_holds_each(std::size_t i, BucketEntryState minimum,
                                                 std::chrono::milliseconds limit) {
  std::set<std::size_t> held;
  const auto each_held = [&] {
    bool every = true;
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (j == i || !nodes[j]->api || held.contains(j)) continue;
      const auto state = entry_state(*nodes[i], ids[j]);
      if (state && *state >= minimum) {
        held.insert(j);
      } else {
        every = false;
      }
    }
    const auto want = others(i);
    return every && count_known(*nodes[i], want, BucketEntryState::Missing) == want.size();
  };
  if (wait_until(each_held, limit)) return "";
  std::string out;
  for (std::size_t j = 0; j < ids.size(); ++j)
    if (j != i && nodes[j]->api && !held.contains(j)) out += fmt::format(" node {} never held;", j);
  if (out.empty()) out = " each held once, not each still held;";
  return out;
}

std::string RtNetnsCluster::held_below(BucketEntryState minimum) const {
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]->api) continue;
    auto table = nodes[i]->registry->lookup<RoutingTable>();
    const Timestamp now = table->now();
    for (std::size_t j = 0; j < ids.size(); ++j) {
      if (j == i || !nodes[j]->api) continue;
      auto found = table->lookup_node_ref(ids[j]);
      // The lookup can fail or can succeed without a reference; both are reported as no entry.
      if (!found || !*found) {
        out += fmt::format("node {} holds no entry for node {}\n", i, j);
        continue;
      }
      const NodeRef& ref = **found;
      const BucketEntryStateReason reason = ref.state_reason(now);
      if (reason.state >= minimum) continue;
      std::string counts;
      ref.operate([&](const BucketEntryLiveState& st) {
        for (const auto& [ordering, s] : st.per_sequence_ordering_stats) {
          counts += fmt::format(" {}: failed_to_send={} lost={} sent={} rcvd={}", ordering_display(ordering, true),
                                s.failed_to_send, s.recent_lost_questions, s.messages_sent, s.messages_rcvd);
        }
      });
      std::string spans;
      const EntryStateAccounting accounting = ref.entry()->state_accounting();
      for (const auto& span : accounting.rolling_state_reason_spans) {
        // The difference is divided by 1000 to print milliseconds, so 2500000 shows as 2500ms. A
        // span entered after now was read shows 0 instead of a wrapped age.
        spans += fmt::format(" {}@{}ms", state_reason_text(span.state_reason, true),
                             now > span.enter_ts ? (now - span.enter_ts) / 1000 : 0);
      }
      out += fmt::format("node {} holds node {} {}:{}; ago:{}\n", i, j, state_reason_text(reason), counts, spans);
    }
  }
  return out;
}

bool RtNetnsCluster::wait_tick(std::chrono::milliseconds limit) {
  std::unique_lock lock(seen_->mutex);
  // The count is read under the same lock the wait uses, so a tick arriving in between is not
  // lost. Only ticks after this call satisfy the wait; a wake-up without a new tick does not.
  const std::uint64_t from = seen_->count;
  return seen_->changed.wait_for(lock, limit, [&] { return seen_->count > from; });
}

// Checks done first, so even a limit of zero gets one check. The limit is tested only between
// waits, so a call can run past it by a tick wait of up to 3 seconds, and a condition met during
// that last wait still returns true.
bool RtNetnsCluster::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                const std::function<void()>& between, bool log) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  auto last_log = begin;
  while (!done()) {
    if (Clock::now() - begin >= limit) return false;
    if (between) between();
    ++rounds;
    if (log && Clock::now() - last_log >= std::chrono::seconds(1)) {
      last_log = Clock::now();
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i]->api)
          std::printf("node %zu:%s status_answered=%d find_node_asked=%llu\n", i, bucket_line(i).c_str(),
                      nodes[i]->status_answers->load(), static_cast<unsigned long long>(find_node_questions[i]->load()));
      std::fflush(stdout);
    }
    (void)wait_tick(std::chrono::seconds(3));
  }
  return true;
}

std::optional<BucketEntryState> entry_state(WiredNode& node, const NodeId& id) {
  auto table = node.registry->lookup<RoutingTable>();
  auto found = table->lookup_node_ref(id);
  if (!found || !*found) return std::nullopt;
  return (*found)->state(table->now());
}

// An id without an entry is not counted, even when minimum is the lowest state.
std::size_t count_known(WiredNode& node, const std::vector<NodeId>& ids, BucketEntryState minimum) {
  std::size_t n = 0;
  for (const auto& id : ids) {
    auto s = entry_state(node, id);
    if (s && *s >= minimum) ++n;
  }
  return n;
}

}  // namespace brisel::testing
