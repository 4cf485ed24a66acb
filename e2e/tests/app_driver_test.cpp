// The test's side of a program's driver socket against a stand-in program (a thread on a socket of
// this test's own folder): a question that ran out of time must not take the next question's place
// when its answer comes late.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "e2e/harness/app_driver.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_NE(slow.error.find("in time"), std::string::npos) << slow.error;
    first_given_up.set_value();

    const auto next = driver.ask("get next", 10s);
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.value, "next");
    const auto third = driver.ask("get third", 10s);
    EXPECT_FALSE(third.ok);
    EXPECT_EQ(third.error, "no property third");
  }
  program.join();
}

}  // namespace
}  // namespace zantle::e2e
