#pragma once
// The test's side of a program's driver socket (ZANTLE_E2E_DRIVER, see app/e2e_driver.hpp): one
// command line out, one answer line back, each bounded in time.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zantle::e2e {

class AppDriver {
 public:
  AppDriver() = default;
  ~AppDriver();
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  // Connects to the socket, trying again every 50 ms until `limit` (the program makes the socket
  // once its window is up; a separate process, so its appearance is polled with a deadline).
  std::string connect(const std::string& path, std::chrono::milliseconds limit);
  // Sends `command` and reads the answer line: the JSON after "ok", or the text after "error".
  struct Answer {
    bool ok = false;
    nlohmann::json value;
    std::string error;
    // No answer within the limit: the program still runs the command and answers it later (that
    // answer is dropped), before it takes the next one.
    bool late = false;
  };
  Answer ask(const std::string& command, std::chrono::milliseconds limit);
  // The same within the driver's answer limit.
  Answer ask(const std::string& command) { return ask(command, answer_limit_); }
  // How long a question may go unanswered (10 s: a busy window answers late); a stand-in program's
  // test shortens it.
  void set_answer_limit(std::chrono::milliseconds limit) { answer_limit_ = limit; }

  // Shorthands; each throws nothing, an error answer becomes a null value / false.
  nlohmann::json get(const std::string& property);
  bool call(const std::string& callback, const nlohmann::json& args);
  bool click(const std::string& object_name);
  bool type(const std::string& object_name, const std::string& text);
  bool shot(const std::string& path);
  // Polls `property` every 100 ms until `match` holds on it or `limit` passes (the window changes on
  // the program's own timers); the last value seen.
  std::optional<nlohmann::json> wait_property(const std::string& property,
                                              const std::function<bool(const nlohmann::json&)>& match,
                                              std::chrono::milliseconds limit, nlohmann::json* last = nullptr);
  // The same for any command's answer (such as "clipboard"); `ask_limit` bounds each single question
  // (a DHT read through the network takes longer than a property; none: the answer limit).
  std::optional<nlohmann::json> wait_answer(const std::string& command,
                                            const std::function<bool(const nlohmann::json&)>& match,
                                            std::chrono::milliseconds limit, nlohmann::json* last = nullptr,
                                            std::optional<std::chrono::milliseconds> ask_limit = std::nullopt);
  const std::string& last_error() const { return last_error_; }

 private:
  int fd_ = -1;
  std::string buffered_;
  // Answers still to come for questions that ran out of time (a busy window answers late).
  std::size_t owed_ = 0;
  std::string last_error_;
  std::chrono::milliseconds answer_limit_ = std::chrono::seconds(10);
};

// A person's pick of `file` in the program's file-open dialog, through `dialog`, a connection of its
// own (the window's callback that opened the dialog waits in it): once the dialog is up, its path
// field (Ctrl+L) gets the file's whole path in place of the folder it shows, and Return. The path
// reaches the file wherever the dialog starts. Empty when picked, else what failed; a dialog not
// picked from is cancelled (Escape), so the waiting callback ends.
std::string pick_file_in_dialog(AppDriver& dialog, const std::filesystem::path& file, std::chrono::milliseconds limit);

}  // namespace zantle::e2e
