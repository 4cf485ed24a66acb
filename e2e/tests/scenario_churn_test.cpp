// Scenario: churn and a hostile node. A quarter of the plain nodes stop at once (SIGKILL, never the
// bootstrap node nor a program's own node), and a hostile peer started in one of the freed
// namespaces sends every remaining node random, oversized, forged and replayed traffic over UDP and
// TCP. Afterwards messages still arrive, every honest node still runs with its routing table (its
// "table" status line), no sanitizer or fatal report appears in any node's or program's error
// output, and no node ever took the identity the forged envelopes claimed into its table.
//
// Two kinds of messages go through it: records one plain node writes into the DHT (as a mailbox
// does) and another reads; and the messages of two people, Ann and Ben (chat_pair.hpp), whose
// programs' nodes the hostile peer attacks as well.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include "e2e/tests/chat_pair.hpp"
#include "e2e/tests/e2e_env.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct ChurnTable {
  long entries = -1;
  long live = -1;
};

ChurnTable churn_table_of(const NodeProcess& node) {
  ChurnTable t;
  auto line = node.process->last_line([](const std::string& l) { return l.rfind("table ", 0) == 0; });
  if (line) std::sscanf(line->c_str(), "table entries=%ld live=%ld", &t.entries, &t.live);
  return t;
}

std::string churn_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string churn_hex_of(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads `subkey` of `key` at the reader until it holds `hex` (a fresh read each time: the writer's set
// reaches its holders while a read runs), bounded by `limit`. The last answer's text for the failure message.
bool churn_read_until(AppDriver& reader, const std::string& key, int subkey, const std::string& hex,
                      std::chrono::milliseconds limit, std::string& last) {
  json answer;
  const bool got = reader
                       .wait_answer(
                           "dht-get " + key + " " + std::to_string(subkey),
                           [&](const json& v) {
                             const auto it = v.find("value");
                             return it != v.end() && it->is_string() && it->get<std::string>() == hex;
                           },
                           limit, &answer, 120s)
                       .has_value();
  last = answer.is_null() ? reader.last_error() : answer.dump().substr(0, 200);
  return got;
}

// No sanitizer, uncaught-exception or fatal-signal report in the error output of `name`.
void churn_expect_no_fatal_report(const std::string& name, const std::filesystem::path& error_output) {
  const std::string errors = churn_read_file(error_output);
  for (const char* fatal : {"AddressSanitizer", "runtime error:", "terminate called", "Segmentation", "Aborted"}) {
    EXPECT_EQ(errors.find(fatal), std::string::npos) << name << " reported '" << fatal << "' in " << error_output;
  }
}

// A quarter of the plain nodes, spread over the list: never the bootstrap node (0), the first plain
// node nor the last (the DHT test's writer and reader).
std::vector<std::size_t> churn_pick_quarter(std::size_t all) {
  const std::size_t plain = all - 1;
  std::vector<std::size_t> picked;
  for (std::size_t i = 2; i < all - 1 && picked.size() < plain / 4; i += 4) picked.push_back(i);
  return picked;
}

// The churn: every node's table line as it was, then the picked nodes stop at once with SIGKILL.
struct Churn {
  std::vector<std::size_t> stopped;
  std::map<std::size_t, ChurnTable> before;

  bool is_stopped(std::size_t i) const { return std::find(stopped.begin(), stopped.end(), i) != stopped.end(); }
};

Churn churn_stop_quarter(std::vector<NodeProcess>& nodes) {
  Churn churn;
  churn.stopped = churn_pick_quarter(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) churn.before[i] = churn_table_of(nodes[i]);
  for (const auto i : churn.stopped) ::kill(nodes[i].process->pid(), SIGKILL);
  for (const auto i : churn.stopped) EXPECT_TRUE(nodes[i].process->wait_for_exit(10s)) << nodes[i].name;
  return churn;
}

// A peer the hostile node attacks beyond the plain nodes: a program's own node.
struct ChurnExtraTarget {
  std::string key;
  std::size_t namespace_index = 0;
};

// Starts the hostile peer in the first freed namespace, against every address (public IPv4, IPv6,
// local IPv4) of every remaining node and of each extra target. Empty on success, else why not.
std::string churn_start_hostile(TestNetwork& network, const Churn& churn, const std::vector<ChurnExtraTarget>& extra,
                                ChildProcess& hostile) {
  if (churn.stopped.empty()) return "no node was stopped to free a namespace";
  auto& nodes = network.nodes();
  const auto& ns = network.namespaces();
  const std::string freed = ns.namespace_name(nodes[churn.stopped[0]].namespace_index);
  std::vector<std::string> argv = {"ip", "netns", "exec", freed, ZANTLE_E2E_HOSTILE_PROGRAM, "--netns", freed,
                                   "--rounds", "2"};
  auto add = [&](const std::string& key, std::size_t n) {
    for (const auto& address : {ns.public_ipv4(n).to_string(), ns.ipv6(n).to_string(), ns.ipv4(n).to_string()}) {
      argv.push_back("--target");
      argv.push_back(key + "," + address);
    }
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!churn.is_stopped(i)) add(nodes[i].key, nodes[i].namespace_index);
  }
  for (const auto& t : extra) add(t.key, t.namespace_index);
  return hostile.start(argv, {}, (network.options().run_folder / "hostile.log").string());
}

// Waits (bounded) for the hostile peer's last line and prints what it sent; the identity its forged
// envelopes claimed, if it said.
std::optional<std::string> churn_finish_hostile(TestNetwork& network, ChildProcess& hostile) {
  EXPECT_TRUE(hostile.wait_for_line([](const std::string& l) { return l.rfind("done ", 0) == 0; }, 300s))
      << "the hostile node did not finish; see " << (network.options().run_folder / "hostile.log");
  hostile.wait_for_exit(10s);
  for (const auto& l : hostile.lines()) std::printf("  hostile: %s\n", l.c_str());
  const auto impostor = hostile.last_line([](const std::string& l) { return l.rfind("impostor ", 0) == 0; });
  if (!impostor) return std::nullopt;
  return impostor->substr(9);
}

// Every honest node still runs, keeps a table with live peers, reported nothing fatal and never
// took the forged identity into its table.
void churn_expect_honest_nodes_kept(TestNetwork& network, const Churn& churn,
                                    const std::optional<std::string>& impostor) {
  const auto& nodes = network.nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (churn.is_stopped(i)) continue;
    const auto& node = nodes[i];
    EXPECT_TRUE(node.process->running()) << node.name << " is no longer running";
    const ChurnTable before = churn.before.at(i);
    const ChurnTable after = churn_table_of(node);
    std::printf("  %s: table before entries=%ld live=%ld, after entries=%ld live=%ld\n", node.name.c_str(),
                before.entries, before.live, after.entries, after.live);
    EXPECT_GT(after.live, 0) << node.name << " has no live peer left";
    EXPECT_GE(after.entries * 2, before.entries) << node.name << " lost more than half its table";
    churn_expect_no_fatal_report(node.name, network.options().run_folder / (node.name + ".stderr"));
    if (impostor) {
      EXPECT_EQ(churn_read_file(node.log).find(*impostor + ": created"), std::string::npos)
          << node.name << " took the forged identity into its table";
    }
  }
}

TEST(E2eChurn, MessagesArriveThroughChurnAndAHostileNodeAndNoHonestNodeBreaks) {
  NetworkOptions options = e2e_network_options("churn", 20, 0);
  if (auto reason = TestNetwork::unavailable_reason(options)) GTEST_SKIP() << *reason;
  const std::string hostile_program = ZANTLE_E2E_HOSTILE_PROGRAM;
  if (!std::filesystem::exists(hostile_program)) GTEST_SKIP() << "the hostile node program is missing: " << hostile_program;
  TestNetwork network(options);
  ASSERT_EQ(network.start(), "") << "run folder " << options.run_folder;
  auto& nodes = network.nodes();
  const std::size_t all = nodes.size();
  ASSERT_GE(all, 9u) << "the scenario needs at least 8 plain nodes";
  // That every node attaches is the network test's claim (E2eNetwork); here the network only has
  // to be formed: the writer and the reader attached and three quarters of all nodes with them.
  // On a loaded machine the last few may still be on their way when the churn starts.
  const bool all_attached = network.wait_nodes_attached(all, 300s);
  for (const auto& line : network.attachment_summary()) std::printf("  %s\n", line.c_str());
  if (!all_attached) std::printf("  %zu of %zu nodes attached\n", network.nodes_publicly_attached(), all);

  // The writer and reader: the first and the last plain node.
  NodeProcess& writer_node = nodes[1];
  NodeProcess& reader_node = nodes[all - 1];
  for (const NodeProcess* n : {&writer_node, &reader_node}) {
    const auto line = n->process->last_line([](const std::string& l) { return l.rfind("attachment ", 0) == 0; });
    ASSERT_TRUE(line && line->find(" public=1 ") != std::string::npos)
        << n->name << " is not attached: " << line.value_or("no attachment line") << "; logs in " << options.run_folder;
  }
  ASSERT_GE(network.nodes_publicly_attached() * 4, all * 3)
      << network.nodes_publicly_attached() << " of " << all << " nodes attached; logs in " << options.run_folder;
  AppDriver writer, reader;
  ASSERT_EQ(writer.connect(writer_node.control_socket.string(), 20s), "");
  ASSERT_EQ(reader.connect(reader_node.control_socket.string(), 20s), "");
  auto created = writer.ask("dht-create 8", 60s);
  ASSERT_TRUE(created.ok) << created.error;
  const std::string key = created.value.value("key", "");
  auto write = [&](int subkey, const std::string& text) {
    auto set = writer.ask("dht-set " + key + " " + std::to_string(subkey) + " " + churn_hex_of(text), 120s);
    return set.ok ? std::string() : set.error;
  };
  std::string last;
  ASSERT_EQ(write(0, "ZZZ0 before the churn"), "");
  ASSERT_TRUE(churn_read_until(reader, key, 0, churn_hex_of("ZZZ0 before the churn"), 120s, last))
      << "the first message did not arrive: " << last;

  const Churn churn = churn_stop_quarter(nodes);
  ASSERT_EQ(churn.stopped.size(), (all - 1) / 4);
  ChildProcess hostile;
  ASSERT_EQ(churn_start_hostile(network, churn, {}, hostile), "");
  const auto impostor = churn_finish_hostile(network, hostile);

  // Messages written after the churn and the attack still arrive.
  for (int i = 1; i <= 3; ++i) {
    const std::string text = "ZZZ" + std::to_string(i) + " after the churn";
    ASSERT_EQ(write(i, text), "") << "message " << i << " could not be written";
    EXPECT_TRUE(churn_read_until(reader, key, i, churn_hex_of(text), 180s, last))
        << "message " << i << " did not arrive: " << last;
  }
  // The first one is still there.
  EXPECT_TRUE(churn_read_until(reader, key, 0, churn_hex_of("ZZZ0 before the churn"), 60s, last)) << last;

  churn_expect_honest_nodes_kept(network, churn, impostor);

  network.keep_run_folder(::testing::Test::HasFailure() || e2e_keep_run());
  const auto left = network.stop();
  EXPECT_TRUE(left.empty()) << left.front();
  for (std::size_t i = 0; i < all; ++i) {
    if (churn.is_stopped(i)) continue;
    const auto status = nodes[i].process->wait_status();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << nodes[i].name << " did not stop cleanly";
  }
  std::printf("  run folder: %s\n", options.run_folder.c_str());
}

class E2eChurnPeople : public ChatPairTest {
 protected:
  std::string run_tag() const override { return "churn-people"; }
};

// Each of `texts` shown exactly once (as received when `outgoing` is false, as sent when true).
bool churn_each_once(const json& rows, const std::vector<std::string>& texts, bool outgoing) {
  return std::all_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return chat_count_of(rows, t, outgoing) == 1; });
}

std::string churn_counts(const json& rows, const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += " '" + t + "'=" + std::to_string(chat_count_of(rows, t));
  return out;
}

// The key of a program's own node, from its log's start-up line "Public Keys: [BRS0:...]".
std::optional<std::string> churn_program_node_key(const std::filesystem::path& log) {
  const std::string text = churn_read_file(log);
  const std::string mark = "Public Keys: [";
  const auto at = text.rfind(mark);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = at + mark.size();
  const auto end = text.find_first_of(",]", begin);
  if (end == std::string::npos || end == begin) return std::nullopt;
  return text.substr(begin, end - begin);
}

TEST_F(E2eChurnPeople, TwoPeoplesMessagesArriveOnceThroughChurnAndAHostileNode) {
  if (!std::filesystem::exists(ZANTLE_E2E_HOSTILE_PROGRAM)) {
    GTEST_SKIP() << "the hostile node program is missing: " << ZANTLE_E2E_HOSTILE_PROGRAM;
  }
  establish_pair();
  if (HasFatalFailure()) return;
  auto& nodes = network_->nodes();
  ASSERT_GE(nodes.size(), 9u) << "the scenario needs at least 8 plain nodes";

  // A first message while every node runs.
  const std::vector<std::string> first = {"ZZZ0 from Ann before the churn"};
  ASSERT_TRUE(ben().call("open_chat", json::array({ann_at_ben_})));
  ASSERT_TRUE(ann().call("send_message", json::array({ben_at_ann_, first[0]})));
  ASSERT_TRUE(ben().wait_property("message_rows", [&](const json& v) { return churn_each_once(v, first, false); }, 300s))
      << stage_failed("the first message received by Ben before the churn");

  // The programs' own nodes are attacked too, on their namespaces' addresses.
  std::vector<ChurnExtraTarget> programs;
  for (const auto& app : network_->apps()) {
    const auto key = churn_program_node_key(app.log);
    ASSERT_TRUE(key) << app.name << "'s node key is not in " << app.log;
    programs.push_back({*key, app.namespace_index});
  }

  const Churn churn = churn_stop_quarter(nodes);
  ASSERT_EQ(churn.stopped.size(), (nodes.size() - 1) / 4);
  ChildProcess hostile;
  ASSERT_EQ(churn_start_hostile(*network_, churn, programs, hostile), "");
  // Ann's three go out while the attack runs (once the hostile peer has begun), Ben's two after it.
  EXPECT_TRUE(hostile.wait_for_line([](const std::string& l) { return l.rfind("impostor ", 0) == 0; }, 60s))
      << "the hostile node did not begin; see " << (options_.run_folder / "hostile.log");
  const std::vector<std::string> from_ann = {"ZZZ1 from Ann, 1 of 3 after the churn",
                                             "ZZZ2 from Ann, 2 of 3 after the churn",
                                             "ZZZ3 from Ann, 3 of 3 after the churn"};
  const std::vector<std::string> from_ben = {"ZZZ4 from Ben, 1 of 2 after the churn",
                                             "ZZZ5 from Ben, 2 of 2 after the churn"};
  for (const auto& text : from_ann) ASSERT_TRUE(ann().call("send_message", json::array({ben_at_ann_, text})));
  const auto impostor = churn_finish_hostile(*network_, hostile);

  json rows;
  ASSERT_TRUE(ben().wait_property("message_rows", [&](const json& v) { return churn_each_once(v, from_ann, false); },
                                  600s, &rows))
      << stage_failed("Ann's three messages received by Ben after the churn") << "\n  counts at Ben:"
      << churn_counts(rows, from_ann);
  for (const auto& text : from_ben) ASSERT_TRUE(ben().call("send_message", json::array({ann_at_ben_, text})));
  ASSERT_TRUE(ann().wait_property("message_rows", [&](const json& v) { return churn_each_once(v, from_ben, false); },
                                  600s, &rows))
      << stage_failed("Ben's two replies received by Ann after the churn") << "\n  counts at Ann:"
      << churn_counts(rows, from_ben);

  // Nothing comes twice, and each window shows its own messages once.
  std::vector<std::string> at_ben = first;
  at_ben.insert(at_ben.end(), from_ann.begin(), from_ann.end());
  EXPECT_TRUE(ben().wait_property("message_rows", [&](const json& v) { return churn_each_once(v, at_ben, false) &&
                                                                              churn_each_once(v, from_ben, true); },
                                  30s, &rows))
      << stage_failed("each message shown once by Ben") << "\n  counts at Ben:" << churn_counts(rows, at_ben)
      << churn_counts(rows, from_ben);
  EXPECT_TRUE(ann().wait_property("message_rows", [&](const json& v) { return churn_each_once(v, from_ben, false) &&
                                                                              churn_each_once(v, at_ben, true); },
                                  30s, &rows))
      << stage_failed("each message shown once by Ann") << "\n  counts at Ann:" << churn_counts(rows, from_ben)
      << churn_counts(rows, at_ben);

  // Nor later (a bounded watch): the retries and acknowledgements still on their way add none.
  const auto doubled = [](const std::vector<std::string>& texts) {
    return [texts](const json& v) {
      return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return chat_count_of(v, t) > 1; });
    };
  };
  std::vector<std::string> every = at_ben;
  every.insert(every.end(), from_ben.begin(), from_ben.end());
  EXPECT_FALSE(ben().wait_property("message_rows", doubled(every), 15s, &rows))
      << "a message doubled at Ben:" << churn_counts(rows, every);
  EXPECT_FALSE(ann().wait_property("message_rows", doubled(every), 15s, &rows))
      << "a message doubled at Ann:" << churn_counts(rows, every);

  churn_expect_honest_nodes_kept(*network_, churn, impostor);
  for (const auto& app : network_->apps()) {
    EXPECT_TRUE(app.program && app.program->running()) << app.name << " is no longer running";
    churn_expect_no_fatal_report(app.name, app.log);
  }
  EXPECT_TRUE(ann().shot((shots_ / "churn-people-ann.png").string())) << ann().last_error();
  EXPECT_TRUE(ben().shot((shots_ / "churn-people-ben.png").string())) << ben().last_error();
}

}  // namespace
}  // namespace zantle::e2e
