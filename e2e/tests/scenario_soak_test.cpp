// Scenario: a soak. Ann and Ben are a ready pair (chat_pair.hpp) and send each other
// ZANTLE_E2E_SOAK_MESSAGES messages (default 1,000) each way, each side keeping at most 32 of its
// own on the way. Checked:
// - every message arrives once at the other side, none lost;
// - order: the pane lists a conversation's messages by creation time (then message ID), so a
//   message sent in an earlier second than another is listed before it, on both sides;
// - memory: the resident set of each program (VmRSS of /proc/<pid>/status, sampled every 2 s) after
//   both directions passed their first hundred stays within 1.2 x the value at that point + 32 MiB.
//   The programs run with a small ASan quarantine (its default 256 MiB would read as growth).
//
// The bound in time follows the programs' own limits: a peer admits at most 120 non-media
// deliveries an hour, and each side sends N texts and up to N read receipts, so the wait is
// 30 minutes plus 2N/120 hours (17 h for the default; a shorter run sets the count).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "e2e/tests/chat_pair.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kSoakInFlight = 32;
constexpr std::uint64_t kSoakRssSlackBytes = 32ull << 20;

class E2eSoak : public ChatPairTest {
 protected:
  std::string run_tag() const override { return "soak"; }
  void SetUp() override {
    // Before the programs start: their ASan quarantine kept small.
    ::setenv("ZANTLE_E2E_APP_ASAN_OPTIONS", "quarantine_size_mb=8", 0);
    ChatPairTest::SetUp();
  }
};

// Resident set of a process in bytes (0 when it cannot be read).
std::uint64_t soak_rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

std::size_t soak_count() {
  const char* v = std::getenv("ZANTLE_E2E_SOAK_MESSAGES");
  if (!v || !*v) return 1000;
  const unsigned long long n = std::strtoull(v, nullptr, 10);
  return n >= 1 && n <= 100000 ? static_cast<std::size_t>(n) : 1000;
}

std::string soak_text(char from, std::size_t n) { return fmt::format("ZZZ7 {} {:04}", from, n); }

struct SoakSide {
  char tag = 'a';
  std::size_t sent = 0;
  // Wall-clock seconds just before and just after each send call.
  std::vector<std::pair<std::int64_t, std::int64_t>> sent_at;
  std::size_t received_by_peer = 0;
};

std::int64_t soak_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The indexes of `from`'s soak messages in the order `rows` lists them, and whether any shows twice.
std::vector<std::size_t> soak_listed(const json& rows, char from, bool outgoing, bool* doubled) {
  std::vector<std::size_t> out;
  std::set<std::size_t> seen;
  const std::string prefix = fmt::format("ZZZ7 {} ", from);
  if (!rows.is_array()) return out;
  for (const auto& r : rows) {
    const std::string text = r.value("text", "");
    if (text.rfind(prefix, 0) != 0 || r.value("outgoing", !outgoing) != outgoing) continue;
    const std::size_t n = std::strtoull(text.c_str() + prefix.size(), nullptr, 10);
    if (!seen.insert(n).second) *doubled = true;
    out.push_back(n);
  }
  return out;
}

// A message listed after one sent in a later second: the first pair out of order, or none.
std::optional<std::pair<std::size_t, std::size_t>> soak_out_of_order(const std::vector<std::size_t>& listed,
                                                                     const SoakSide& side) {
  for (std::size_t i = 0; i < listed.size(); ++i) {
    for (std::size_t j = i + 1; j < listed.size(); ++j) {
      const auto& earlier_listed = side.sent_at.at(listed[i]);
      const auto& later_listed = side.sent_at.at(listed[j]);
      if (later_listed.second < earlier_listed.first) return std::make_pair(listed[i], listed[j]);
    }
  }
  return std::nullopt;
}

TEST_F(E2eSoak, ThousandMessagesEachWayArriveOnceInOrderWithFlatMemory) {
  const std::size_t count = soak_count();
  ASSERT_GE(count, 1u);
  establish_pair();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ben().call("open_chat", json::array({ann_at_ben_})));
  ASSERT_TRUE(ann().call("open_chat", json::array({ben_at_ann_})));

  const auto limit = 30min + std::chrono::seconds(2 * count * 3600 / 120);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::printf("  %zu messages each way, bounded at %lld min\n", count,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(limit).count()));
  SoakSide a, b;
  a.tag = 'a';
  b.tag = 'b';
  const pid_t ann_pid = network_->apps()[0].program->pid();
  const pid_t ben_pid = network_->apps()[1].program->pid();
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rss_at_hundred;
  std::uint64_t max_ann = 0, max_ben = 0;
  std::ofstream samples(shots_ / "soak-rss.csv");
  samples << "seconds,ann_received,ben_received,ann_rss,ben_rss\n";
  const auto started = std::chrono::steady_clock::now();
  json ann_rows, ben_rows;
  bool doubled = false;

  for (;;) {
    for (auto* side : {&a, &b}) {
      AppDriver& d = side == &a ? ann() : ben();
      const int peer = side == &a ? ben_at_ann_ : ann_at_ben_;
      while (side->sent < count && side->sent - side->received_by_peer < kSoakInFlight) {
        const std::int64_t before = soak_now();
        ASSERT_TRUE(d.call("send_message", json::array({peer, soak_text(side->tag, side->sent)}))) << d.last_error();
        side->sent_at.emplace_back(before, soak_now());
        ++side->sent;
      }
    }
    // Until a new message shows at each side, each wait bounded (the admission limit paces them).
    ben().wait_property(
        "message_rows", [&](const json& v) { return soak_listed(v, 'a', false, &doubled).size() > a.received_by_peer; },
        1s, &ben_rows);
    ann().wait_property(
        "message_rows", [&](const json& v) { return soak_listed(v, 'b', false, &doubled).size() > b.received_by_peer; },
        1s, &ann_rows);
    a.received_by_peer = soak_listed(ben_rows, 'a', false, &doubled).size();
    b.received_by_peer = soak_listed(ann_rows, 'b', false, &doubled).size();
    ASSERT_FALSE(doubled) << "a message was listed twice";

    const std::uint64_t ann_rss = soak_rss_bytes(ann_pid), ben_rss = soak_rss_bytes(ben_pid);
    samples << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << "," << b.received_by_peer << "," << a.received_by_peer << "," << ann_rss << "," << ben_rss << "\n";
    if (!rss_at_hundred && a.received_by_peer >= std::min<std::size_t>(100, count) &&
        b.received_by_peer >= std::min<std::size_t>(100, count)) {
      rss_at_hundred = std::make_pair(ann_rss, ben_rss);
      std::printf("  after the first hundred: Ann %llu KiB, Ben %llu KiB\n",
                  static_cast<unsigned long long>(ann_rss >> 10), static_cast<unsigned long long>(ben_rss >> 10));
    }
    if (rss_at_hundred) {
      max_ann = std::max(max_ann, ann_rss);
      max_ben = std::max(max_ben, ben_rss);
    }
    if (a.received_by_peer == count && b.received_by_peer == count) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << stage_failed("all messages delivered") << "\n  Ben has " << a.received_by_peer << " of Ann's, Ann has "
        << b.received_by_peer << " of Ben's";
  }

  // Each side lists the other's messages and its own in the order of their creation.
  for (const auto& [rows, from, outgoing, side] :
       {std::make_tuple(&ben_rows, 'a', false, &a), std::make_tuple(&ann_rows, 'b', false, &b),
        std::make_tuple(&ann_rows, 'a', true, &a), std::make_tuple(&ben_rows, 'b', true, &b)}) {
    bool twice = false;
    const auto listed = soak_listed(*rows, from, outgoing, &twice);
    EXPECT_FALSE(twice);
    EXPECT_EQ(listed.size(), count) << "messages of " << from << (outgoing ? " at their sender" : " at their receiver");
    if (auto bad = soak_out_of_order(listed, *side)) {
      ADD_FAILURE() << "message " << bad->first << " of " << from << " is listed before " << bad->second
                    << ", sent in an earlier second";
    }
  }

  ASSERT_TRUE(rss_at_hundred.has_value());
  auto bound = [](std::uint64_t base) { return base + base / 5 + kSoakRssSlackBytes; };
  std::printf("  resident memory after the first hundred -> highest later: Ann %llu -> %llu KiB, Ben %llu -> %llu KiB\n",
              static_cast<unsigned long long>(rss_at_hundred->first >> 10), static_cast<unsigned long long>(max_ann >> 10),
              static_cast<unsigned long long>(rss_at_hundred->second >> 10),
              static_cast<unsigned long long>(max_ben >> 10));
  EXPECT_LE(max_ann, bound(rss_at_hundred->first)) << "Ann's program grew (samples in soak-rss.csv)";
  EXPECT_LE(max_ben, bound(rss_at_hundred->second)) << "Ben's program grew (samples in soak-rss.csv)";
  EXPECT_TRUE(ann().shot((shots_ / "soak-ann.png").string())) << ann().last_error();
  EXPECT_TRUE(ben().shot((shots_ / "soak-ben.png").string())) << ben().last_error();
}

}  // namespace
}  // namespace zantle::e2e
