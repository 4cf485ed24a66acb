// Scenario: churn and a hostile node. On the whole network, one node writes messages into a DHT
// record (as a mailbox does) and another node reads them; then a quarter of the plain nodes stop
// at once (SIGKILL, neither the writer, the reader nor the bootstrap node), and a hostile peer
// started in one of the freed namespaces sends every remaining node random, oversized, forged and
// replayed traffic over UDP and TCP. Afterwards the messages written still arrive, every honest
// node still runs with its routing table (its "table" status line), no sanitizer or fatal report
// appears in any node's error output, and no node ever took the identity the forged envelopes
// claimed into its table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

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
  ASSERT_EQ(writer.connect((options.run_folder / writer_node.name / "control.sock").string(), 20s), "");
  ASSERT_EQ(reader.connect((options.run_folder / reader_node.name / "control.sock").string(), 20s), "");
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

  // A quarter of the plain nodes stop at once, spread over the list.
  const std::size_t plain = all - 1;
  std::vector<std::size_t> stopped;
  for (std::size_t i = 2; i < all - 1 && stopped.size() < plain / 4; i += 4) stopped.push_back(i);
  ASSERT_EQ(stopped.size(), plain / 4);
  std::map<std::size_t, ChurnTable> before;
  for (std::size_t i = 0; i < all; ++i) before[i] = churn_table_of(nodes[i]);
  for (const auto i : stopped) {
    ::kill(nodes[i].process->pid(), SIGKILL);
    EXPECT_TRUE(nodes[i].process->wait_for_exit(10s)) << nodes[i].name;
  }
  auto is_stopped = [&](std::size_t i) { return std::find(stopped.begin(), stopped.end(), i) != stopped.end(); };

  // The hostile peer, in the first freed namespace, against every address of every remaining node.
  const auto& ns = network.namespaces();
  std::vector<std::string> argv = {"ip", "netns", "exec", ns.namespace_name(nodes[stopped[0]].namespace_index),
                                   hostile_program, "--netns", ns.namespace_name(nodes[stopped[0]].namespace_index),
                                   "--rounds", "2"};
  for (std::size_t i = 0; i < all; ++i) {
    if (is_stopped(i)) continue;
    const auto n = nodes[i].namespace_index;
    for (const auto& address : {ns.public_ipv4(n).to_string(), ns.ipv6(n).to_string(), ns.ipv4(n).to_string()}) {
      argv.push_back("--target");
      argv.push_back(nodes[i].key + "," + address);
    }
  }
  ChildProcess hostile;
  ASSERT_EQ(hostile.start(argv, {}, (options.run_folder / "hostile.log").string()), "");
  EXPECT_TRUE(hostile.wait_for_line([](const std::string& l) { return l.rfind("done ", 0) == 0; }, 300s))
      << "the hostile node did not finish; see " << (options.run_folder / "hostile.log");
  hostile.wait_for_exit(10s);
  for (const auto& l : hostile.lines()) std::printf("  hostile: %s\n", l.c_str());
  const auto impostor = hostile.last_line([](const std::string& l) { return l.rfind("impostor ", 0) == 0; });

  // Messages written after the churn and the attack still arrive.
  for (int i = 1; i <= 3; ++i) {
    const std::string text = "ZZZ" + std::to_string(i) + " after the churn";
    ASSERT_EQ(write(i, text), "") << "message " << i << " could not be written";
    EXPECT_TRUE(churn_read_until(reader, key, i, churn_hex_of(text), 180s, last))
        << "message " << i << " did not arrive: " << last;
  }
  // The first one is still there.
  EXPECT_TRUE(churn_read_until(reader, key, 0, churn_hex_of("ZZZ0 before the churn"), 60s, last)) << last;

  // Every honest node still runs, keeps a table with live peers, and reported nothing fatal.
  for (std::size_t i = 0; i < all; ++i) {
    if (is_stopped(i)) continue;
    const auto& node = nodes[i];
    EXPECT_TRUE(node.process->running()) << node.name << " is no longer running";
    const ChurnTable after = churn_table_of(node);
    std::printf("  %s: table before entries=%ld live=%ld, after entries=%ld live=%ld\n", node.name.c_str(),
                before[i].entries, before[i].live, after.entries, after.live);
    EXPECT_GT(after.live, 0) << node.name << " has no live peer left";
    EXPECT_GE(after.entries * 2, before[i].entries) << node.name << " lost more than half its table";
    const std::string errors = churn_read_file(options.run_folder / (node.name + ".stderr"));
    for (const char* fatal : {"AddressSanitizer", "runtime error:", "terminate called", "Segmentation", "Aborted"}) {
      EXPECT_EQ(errors.find(fatal), std::string::npos) << node.name << " reported '" << fatal << "'";
    }
    if (impostor) {
      const std::string claimed = impostor->substr(9);
      EXPECT_EQ(churn_read_file(node.log).find(claimed + ": created"), std::string::npos)
          << node.name << " took the forged identity into its table";
    }
  }

  network.keep_run_folder(::testing::Test::HasFailure() || e2e_keep_run());
  const auto left = network.stop();
  EXPECT_TRUE(left.empty()) << left.front();
  for (std::size_t i = 0; i < all; ++i) {
    if (is_stopped(i)) continue;
    const auto status = nodes[i].process->wait_status();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << nodes[i].name << " did not stop cleanly";
  }
  std::printf("  run folder: %s\n", options.run_folder.c_str());
}

}  // namespace
}  // namespace zantle::e2e
