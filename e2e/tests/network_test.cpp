// The test network itself: a bootstrap node found through the DNS server's signed TXT record, plain
// nodes that attach to the public internet through it, a program that starts in its own namespace
// with its window, and a teardown that leaves no namespace, process or resolver file behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "e2e/tests/e2e_env.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;

void e2e_print_summary(const TestNetwork& network) {
  for (const auto& line : network.attachment_summary()) std::printf("  %s\n", line.c_str());
}

// The CI set: the network's parts start in their namespaces, the DNS server answers the signed
// bootstrap record, a program comes up in a namespace of its own with ZANTLE_BOOTSTRAP accepted,
// and the teardown stops every process cleanly and leaves nothing behind. The run folder's path is
// longer than a socket path may be: the nodes' and the program's sockets must live elsewhere.
// The program's file dialog is picked from as the attachment scenario and the bench pick from it:
// the path typed into the real dialog reaches the window's Attach file, which reads that very file
// (an empty one, refused by its own message), wherever the dialog starts.
TEST(E2eShort, TheNetworkAndAProgramStartAndNothingIsLeftBehind) {
  NetworkOptions options =
      e2e_network_options("short-in-a-run-folder-whose-path-is-longer-than-any-unix-socket-path-can-be-so-its-"
                          "sockets-live-in-a-short-folder",
                          2, 1);
  options.plain_nodes = 2;
  if (auto reason = TestNetwork::unavailable_reason(options)) GTEST_SKIP() << *reason;
  ASSERT_GT(options.run_folder.string().size(), 107u);
  TestNetwork network(options);
  ASSERT_EQ(network.start(), "") << "run folder: " << options.run_folder;
  for (const auto& node : network.nodes()) {
    EXPECT_EQ(node.key.rfind("BRS0:", 0), 0u) << node.name;
    EXPECT_TRUE(node.process->running()) << node.name;
  }
  // A node's control socket answers (the DHT scenarios and the bench talk to it).
  {
    AppDriver control;
    ASSERT_EQ(control.connect(network.nodes()[1].control_socket.string(), 20s), "");
    const auto status = control.ask("status", 20s);
    EXPECT_TRUE(status.ok && status.value.contains("entries")) << status.error;
  }
  // Each plain node's resolver (the namespace's resolv.conf) reaches the bridge's dnsmasq and gets
  // the signed record naming the bootstrap node.
  for (std::size_t i = 1; i < network.nodes().size(); ++i) {
    const auto& node = network.nodes()[i];
    EXPECT_TRUE(network.wait_log_text(node.log, "TXT: bootstrap.test => [1|0|" + network.nodes()[0].key + "|", 30s))
        << node.name << " did not read the bootstrap record; see " << node.log;
  }

  ASSERT_EQ(network.start_app(0), "");
  auto& driver = network.driver(0);
  // The window is up and its node started from the setting (a refused setting would stop it with
  // "Could not configure the local Brisel node").
  nlohmann::json status;
  EXPECT_TRUE(driver.wait_property("status_text", [](const nlohmann::json& v) {
    return v.is_string() && v.get<std::string>().find("Could not configure") == std::string::npos;
  }, 20s, &status)) << status.dump();
  EXPECT_TRUE(driver.wait_property("network_status", [](const nlohmann::json& v) { return v == "connecting" || v == "connected"; },
                                   60s, &status))
      << status.dump();
  const auto shots = e2e_shots_folder(options);
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(driver.shot((shots / "short-app-1.png").string())) << driver.last_error();

  {
    const auto file = options.run_folder / "files" / "zzz0-empty.bin";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(std::ofstream(file).good());
    // The window's callback waits in the dialog: a second connection picks.
    std::optional<AppDriver::Answer> attached;
    std::thread attach([&] { attached = driver.ask("call attach_file [1]", 60s); });
    AppDriver dialog;
    const std::string connected = dialog.connect(network.apps()[0].driver_socket.string(), 10s);
    const std::string picking = connected.empty() ? pick_file_in_dialog(dialog, file, 30s) : connected;
    attach.join();
    EXPECT_EQ(picking, "") << "the file was not picked in the program's file dialog";
    EXPECT_TRUE(attached && attached->ok) << (attached ? attached->error : "no answer");
    nlohmann::json said;
    EXPECT_TRUE(driver.wait_property("conversation_status", [](const nlohmann::json& v) {
      return v == "Choose a nonempty file up to 8 MiB.";
    }, 10s, &said)) << "the program did not read the picked file; its status: " << said.dump();
  }

  EXPECT_TRUE(network.stop_app(0)) << "the program did not close on its window's close";
  // A failed run keeps its logs.
  network.keep_run_folder(::testing::Test::HasFailure() || e2e_keep_run());
  const std::string prefix = network.namespaces().prefix();
  const auto sockets = network.socket_folder();
  const auto left = network.stop();
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_FALSE(std::filesystem::exists(sockets)) << sockets;
  for (const auto& node : network.nodes()) {
    const auto status_of = node.process->wait_status();
    EXPECT_TRUE(status_of && WIFEXITED(*status_of) && WEXITSTATUS(*status_of) == 0) << node.name << " did not stop cleanly";
    EXPECT_TRUE(node.process->last_line([](const std::string& l) { return l == "stopped"; })) << node.name;
  }
  EXPECT_EQ(brisel::testing::NetnsHarness::sh("ip netns list").second.find(prefix), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + prefix + "n0"));
}

// Every node of the network reaches the public internet through the bootstrap node that the DNS
// server's record names (make e2e: ZANTLE_E2E_NODES plain nodes, 20 by default).
TEST(E2eNetwork, EveryNodeAttachesThroughTheTestBootstrap) {
  NetworkOptions options = e2e_network_options("attach", 20, 0);
  // Debug lines of 21 sanitizer-built nodes cost more CPU than their network does; the attachment
  // lines on standard output are what this test reads.
  options.node_log_level = "info";
  if (auto reason = TestNetwork::unavailable_reason(options)) GTEST_SKIP() << *reason;
  TestNetwork network(options);
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_EQ(network.start(), "") << "run folder: " << options.run_folder;
  const std::size_t all = network.nodes().size();
  // Bounded at four minutes: on a machine busy with other work the nodes' first bootstrap rounds
  // time out and are tried again.
  const bool attached = network.wait_nodes_attached(all, 240s);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at);
  std::printf("  %zu of %zu nodes attached %lld s after the network started\n", network.nodes_publicly_attached(), all,
              static_cast<long long>(seconds.count()));
  e2e_print_summary(network);
  EXPECT_TRUE(attached) << network.nodes_publicly_attached() << " of " << all
                        << " nodes report the public internet ready; logs in " << options.run_folder;
  network.keep_run_folder(::testing::Test::HasFailure() || e2e_keep_run());
  const auto left = network.stop();
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace zantle::e2e
