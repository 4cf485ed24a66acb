// The test's side of a program's driver socket against a stand-in program (a thread on a socket of
// this test's own folder): a question that ran out of time must not take the next question's place
// when its answer comes late; a person's card copy outlasts such an answer and a refused try.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness/app_driver.hpp"
#include "e2e/harness/people_setup.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reads one line from `fd` (the stand-in program's side); empty at the end of the stream.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void write_text(int fd, const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

class E2eDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zantle-e2e-driver-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "driver.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::filesystem::path folder_;
  std::string path_;
  int listener_ = -1;
};

TEST_F(E2eDriver, AnAnswerThatComesTooLateIsDroppedNotTakenForTheNextQuestion) {
  std::promise<void> first_given_up;
  auto given_up = first_given_up.get_future();
  std::thread program([&] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_line(fd), "get slow");
    // The busy window answers only after the test stopped waiting, then the next question at once.
    given_up.wait();
    write_text(fd, "ok \"late\"\n");
    EXPECT_EQ(read_line(fd), "get next");
    write_text(fd, "ok \"next\"\n");
    EXPECT_EQ(read_line(fd), "get third");
    write_text(fd, "error no property third\n");
    EXPECT_EQ(read_line(fd), "");
    ::close(fd);
  });

  {
    AppDriver driver;
    ASSERT_EQ(driver.connect(path_, 5s), "");
    const auto slow = driver.ask("get slow", 50ms);
    EXPECT_FALSE(slow.ok);
    EXPECT_TRUE(slow.late);
    EXPECT_NE(slow.error.find("in time"), std::string::npos) << slow.error;
    first_given_up.set_value();

    const auto next = driver.ask("get next", 10s);
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.value, "next");
    const auto third = driver.ask("get third", 10s);
    EXPECT_FALSE(third.ok);
    EXPECT_FALSE(third.late) << "a refusal is an answer";
    EXPECT_EQ(third.error, "no property third");
  }
  program.join();
}

// A window whose roster renewal still runs when the card is first asked for (that copy is refused,
// and the renewal ends once its roster line has been seen waiting), and which answers the next
// copy's call only after the test stopped waiting for it; that signing ends on the second read of
// the card line. The copy must wait out both, and ask again only once the renewal has ended.
TEST_F(E2eDriver, ACardCopyOutlastsARefusalForARunningRenewalAndALateAnswer) {
  const std::string signing = "Saving the profile and waiting for Windows verification to sign its card\xe2\x80\xa6";
  const std::string renewing = "Waiting for Windows verification to renew the signed roster\xe2\x80\xa6";
  const std::string refused_text =
      "Another Windows verification or root operation is still pending. Finish it before retrying.";
  int copies = 0, refused = 0;
  std::thread program([&] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string profile = "Profile saved.", roster = renewing;
    json clipboard = "";
    int signing_reads = 0;
    bool owed = false;
    for (std::string line = read_line(fd); !line.empty(); line = read_line(fd)) {
      if (owed) write_text(fd, "ok null\n");
      owed = false;
      std::string reply = "ok null";
      if (line.starts_with("set-clipboard ")) {
        clipboard = json::parse(line.substr(14));
      } else if (line == R"(set profile_name "Ann Zzyzx")") {
      } else if (line == R"(call copy_contact_card ["Ann Zzyzx","",""])") {
        if (roster == renewing) {
          profile = refused_text;
          ++refused;
        } else {
          EXPECT_NE(profile, signing) << "a copy asked while the last one still signs";
          profile = signing;
          signing_reads = 0;
          owed = ++copies == 1;
        }
      } else if (line == "get profile_status") {
        if (profile == signing && ++signing_reads == 2) {
          profile = "Signed contact card copied to clipboard.";
          clipboard = "ZANTLE-CONTACT-2:ZZZ0";
        }
        reply = "ok " + json(profile).dump();
      } else if (line == "get roster_status") {
        reply = "ok " + json(roster).dump();
        roster = "Renewed. The signed roster is queued for Brisel publication.";
      } else if (line == "get identity_busy") {
        reply = "ok false";
      } else if (line == "clipboard") {
        reply = "ok " + clipboard.dump();
      } else {
        ADD_FAILURE() << "unexpected command " << line;
        reply = "error unknown command";
      }
      if (!owed) write_text(fd, reply + "\n");
    }
    ::close(fd);
  });

  {
    AppDriver driver;
    ASSERT_EQ(driver.connect(path_, 5s), "");
    driver.set_answer_limit(300ms);
    EXPECT_EQ(copied_card(driver, "Ann Zzyzx", std::chrono::steady_clock::now() + 20s), "");
  }
  program.join();
  EXPECT_EQ(refused, 1) << "each try after the refusal waits for the renewal to end";
  EXPECT_EQ(copies, 1);
}

// A window that refuses every signing for a reason of its own: each try comes a pause after the
// one before (each copy call reaches the program at least the pause after the last was answered),
// and when the deadline passes the failure carries the window's refusal.
TEST_F(E2eDriver, ACardCopyRefusedForItsOwnReasonPausesBetweenTriesAndEndsWithTheRefusal) {
  const std::string refusal = "ZZZ0 the card could not be signed.";
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> calls;
  std::thread program([&] {
    const int fd = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string profile = "Profile saved.";
    for (std::string line = read_line(fd); !line.empty(); line = read_line(fd)) {
      std::string reply = "ok null";
      if (line.starts_with("set-clipboard ") || line == R"(set profile_name "Ann Zzyzx")") {
      } else if (line == R"(call copy_contact_card ["Ann Zzyzx","",""])") {
        // Taken when it arrives, answered after: the next call cannot have been sent before this.
        calls.push_back(Clock::now());
        profile = refusal;
      } else if (line == "get profile_status") {
        reply = "ok " + json(profile).dump();
      } else if (line == "clipboard") {
        reply = "ok \"\"";
      } else {
        ADD_FAILURE() << "unexpected command " << line;
        reply = "error unknown command";
      }
      write_text(fd, reply + "\n");
    }
    ::close(fd);
  });

  constexpr auto kStage = 3 * kTryAgainPause + kTryAgainPause / 2;
  std::string why;
  {
    AppDriver driver;
    ASSERT_EQ(driver.connect(path_, 5s), "");
    driver.set_answer_limit(2s);
    why = copied_card(driver, "Ann Zzyzx", Clock::now() + kStage);
  }
  program.join();
  EXPECT_NE(why.find(refusal), std::string::npos) << why;
  ASSERT_GE(calls.size(), 2u) << "tried again within the deadline";
  EXPECT_LE(calls.size(), 4u) << "at most one try per pause";
  std::optional<Clock::duration> shortest;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    shortest = std::min(shortest.value_or(Clock::duration::max()), calls[i] - calls[i - 1]);
  }
  EXPECT_GE(*shortest, kTryAgainPause) << "the shortest time between two tries";
}

}  // namespace
}  // namespace zantle::e2e
