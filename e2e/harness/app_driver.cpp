/*
 * Drives another program through a Unix stream socket with lines of text: a command goes out, and
 * a line starting with "ok " or "error " comes back. connect must succeed first; after that the
 * commands go through ask, which matches answers to questions purely by their order. Bytes read
 * past an answer's newline stay in buffered_ for the next call, and owed_ counts the late answers
 * still to be thrown away. wait_answer repeats a question until its answer fits, and
 * pick_file_in_dialog strings such steps together to work a file dialog.
 */
#include "e2e/harness/app_driver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zantle::e2e {

AppDriver::~AppDriver() {
  if (fd_ >= 0) ::close(fd_);
}

std::string AppDriver::connect(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  // The terminating zero must fit too: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (path.size() >= sizeof(address.sun_path)) return "socket path too long: " + path;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string why;
  for (;;) {
    // Each try takes a new socket, as POSIX leaves the state of one whose connect failed
    // unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      fd_ = fd;
      return {};
    }
    // Kept before close, which may change errno.
    why = std::strerror(errno);
    ::close(fd);
    // Checked after the try, so even a limit of zero makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return "no driver at " + path + ": " + why;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

AppDriver::Answer AppDriver::ask(const std::string& command, std::chrono::milliseconds limit) {
  Answer answer;
  if (fd_ < 0) {
    answer.error = "not connected";
    last_error_ = answer.error;
    return answer;
  }
  const std::string line = command + "\n";
  std::size_t sent = 0;
  // send may take part of the line, so the rest is sent from where it stopped. MSG_NOSIGNAL turns
  // a closed peer into an error here instead of a SIGPIPE that would end the test.
  while (sent < line.size()) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answer.error = std::string("send: ") + std::strerror(errno);
      last_error_ = answer.error;
      return answer;
    }
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t nl;
  for (;;) {
    nl = buffered_.find('\n');
    // The answers come in order: those of questions given up on come first and are dropped.
    if (nl != std::string::npos && owed_ > 0) {
      // Example: one question timed out, so owed_ is 1. The next ask finds two lines in turn,
      // drops the first, brings owed_ to 0 and takes the second as its own.
      buffered_.erase(0, nl + 1);
      --owed_;
      continue;
    }
    if (nl != std::string::npos) break;
    // The cast cuts to whole milliseconds, so 0.4 ms left counts as 0 and ends the wait rather
    // than spinning on polls of zero length.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ++owed_;
      answer.late = true;
      answer.error = "no answer to '" + command.substr(0, 60) + "' in time";
      last_error_ = answer.error;
      return answer;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Nothing to read yet: the check of the deadline above decides whether to go on.
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      answer.error = "the program closed its driver socket";
      last_error_ = answer.error;
      return answer;
    }
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  const std::string reply = buffered_.substr(0, nl);
  buffered_.erase(0, nl + 1);
  if (reply.rfind("ok ", 0) == 0) {
    // With exceptions off, bad JSON gives a discarded value, which becomes an error answer below.
    answer.value = nlohmann::json::parse(reply.substr(3), nullptr, false);
    answer.ok = !answer.value.is_discarded();
    if (!answer.ok) answer.error = "unreadable answer: " + reply.substr(0, 200);
  } else {
    answer.error = reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply;
  }
  // A later success does not clear last_error_, so it is meaningful just after a failure.
  if (!answer.ok) last_error_ = answer.error;
  return answer;
}

nlohmann::json AppDriver::get(const std::string& property) {
  auto a = ask("get " + property);
  return a.ok ? a.value : nlohmann::json();
}

bool AppDriver::call(const std::string& callback, const nlohmann::json& args) {
  return ask("call " + callback + " " + args.dump()).ok;
}

bool AppDriver::click(const std::string& object_name) { return ask("click " + object_name).ok; }

bool AppDriver::type(const std::string& object_name, const std::string& text) {
  // Dumping the text as JSON escapes its newlines, which would otherwise split the command into
  // two lines.
  return ask("type " + object_name + " " + nlohmann::json(text).dump()).ok;
}

bool AppDriver::shot(const std::string& path) { return ask("shot " + path, std::chrono::seconds(20)).ok; }

std::optional<nlohmann::json> AppDriver::wait_property(const std::string& property,
                                                       const std::function<bool(const nlohmann::json&)>& match,
                                                       std::chrono::milliseconds limit, nlohmann::json* last) {
  return wait_answer("get " + property, match, limit, last);
}

std::optional<nlohmann::json> AppDriver::wait_answer(const std::string& command,
                                                     const std::function<bool(const nlohmann::json&)>& match,
                                                     std::chrono::milliseconds limit, nlohmann::json* last,
                                                     std::optional<std::chrono::milliseconds> ask_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The deadline is looked at between questions, so the last one can overrun it: with both
    // limits at 10 s, a question asked at 9.9 s may last until 19.9 s. An error answer counts as
    // "not yet" and is asked again.
    auto a = ask(command, ask_limit.value_or(answer_limit_));
    if (a.ok) {
      if (last) *last = a.value;
      if (match(a.value)) return a.value;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string pick_file_in_dialog(AppDriver& dialog, const std::filesystem::path& file, std::chrono::milliseconds limit) {
  // Qt's key numbers and modifier bits.
  constexpr int kKeyA = 0x41, kKeyL = 0x4c, kKeyReturn = 0x01000004, kKeyEscape = 0x01000000;
  constexpr int kControl = 0x04000000;
  // Key codes go out in decimal and the modifiers are left off when zero: Ctrl+L on the list is
  // "key fileDialogListView 76 67108864".
  auto key = [&](const std::string& item, int code, int modifiers = 0) {
    return dialog.ask("key " + item + " " + std::to_string(code) + (modifiers ? " " + std::to_string(modifiers) : "")).ok;
  };
  std::string failed;
  const bool shown = dialog.wait_answer("items", [](const nlohmann::json& v) {
    return v.is_array() && std::find(v.begin(), v.end(), nlohmann::json("fileDialogListView")) != v.end();
  }, limit).has_value();
  // The steps form one chain, so the first to fail sets the message and the later ones are not
  // tried.
  if (!shown) {
    failed = "no file dialog shown (" + dialog.last_error() + ")";
  } else if (!dialog.ask("activate").ok ||
             !dialog.wait_answer("active", [](const nlohmann::json& v) { return v == true; }, limit)) {
    failed = "the window with the dialog is not the active one";
  } else if (!key("fileDialogListView", kKeyL, kControl)) {
    failed = "Ctrl+L not taken: " + dialog.last_error();
  } else if (!key("-", kKeyA, kControl) || !dialog.type("-", file.string()) || !key("-", kKeyReturn)) {
    failed = "the path not typed: " + dialog.last_error();
  } else if (!dialog.wait_answer("items", [](const nlohmann::json& v) {
               // The list view missing from the items is the sign that the dialog has closed.
               return v.is_array() && std::find(v.begin(), v.end(), nlohmann::json("fileDialogListView")) == v.end();
             }, limit)) {
    failed = "the dialog stayed open after the path and Return";
  }
  if (!failed.empty()) (void)key("fileDialogListView", kKeyEscape);
  return failed;
}

}  // namespace zantle::e2e
