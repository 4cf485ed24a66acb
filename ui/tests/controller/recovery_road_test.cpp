// Encrypted recovery through the controller on the real root-operation runner, with the program's
// own files in a temporary ZANTLE_HOME (software key provider, vault, address book, secure store)
// and the verification approved by its setting. Files that are no recovery file (a FIFO, a folder,
// one byte over 32 MiB, an empty one, a truncated export, a wrong passphrase) each give their text and
// leave the address book as it was, without waiting on the FIFO; an export moved to a second home is
// imported there after the roster check and brings its contacts. At TRACE level nothing logged holds
// a passphrase or a key.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/log.hpp"
#include "platform/src/clipboard.hpp"
#include "platform/src/user_verification.hpp"
#include "src/address_book/address_book_file.hpp"
#include "src/backend/backend_queue.hpp"
#include "src/records/record_json.hpp"
#include "src/root_operations/root_operation_worker.hpp"
#include "src/startup/startup_state.hpp"
#include "src/window/recording_window.hpp"
#include "tests/identity/saved_identity_support.hpp"
#include "ui/controller/controller.hpp"

namespace zantle::ui {
namespace {

namespace fs = std::filesystem;

std::string recovery_road_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for the scope and puts the old value back.
class RecoveryRoadEnv {
 public:
  RecoveryRoadEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~RecoveryRoadEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every log line of the run, at every level.
class RecoveryRoadLog {
 public:
  RecoveryRoadLog() {
    previous_level_ = brisel::max_log_level();
    brisel::set_max_log_level(brisel::LogLevel::Trace);
    previous_filter_ = brisel::set_log_filter([](brisel::LogLevel, std::string_view) { return true; });
    previous_sink_ = brisel::set_log_sink([this](const brisel::LogEvent& e) {
      std::lock_guard lock(mutex_);
      text_ += std::string(e.target) + " " + std::string(e.message) + "\n";
      ++lines_;
    });
  }
  ~RecoveryRoadLog() {
    brisel::set_log_sink(previous_sink_);
    brisel::set_log_filter(previous_filter_);
    brisel::set_max_log_level(previous_level_);
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  int lines_ = 0;
  brisel::LogLevel previous_level_;
  brisel::LogFilter previous_filter_;
  brisel::LogSink previous_sink_;
};

// One installation: its home's files, the controller with the real runner, a backend queue the test
// reads, and the sending end the test answers the roster check through.
class RecoveryRoadSide {
 public:
  explicit RecoveryRoadSide(const fs::path& home) : home_(home), env_("ZANTLE_HOME", home.string()) {
    places_ = system_startup_places();
    StartupState state = open_startup_state(places_);
    auto [sender, receiver] = backend_event_channel();
    sender_ = sender;
    BackendHandle handle;
    queue_ = std::make_shared<BackendQueue>();
    handle.queue = queue_;
    handle.schedule = std::make_shared<MailboxCadenceMap>();
    ControllerOptions options;
    // The queue has no worker behind it: never taken for a stopped one.
    options.backend.finished = [](const BackendHandle&) { return false; };
    runner_ = std::make_shared<RootOperationController>(places_.book_path, places_.protector);
    options.root_runner = runner_;
    options.root_services.root_keys = places_.root_keys;
    controller_ = std::make_unique<Controller>(std::move(state.book), std::move(state.store), std::move(handle),
                                               std::move(receiver), std::make_shared<platform::MemoryClipboard>(),
                                               std::move(options));
    controller_->install(window);
    controller_->state().flags.network_connected.set(true);
  }
  ~RecoveryRoadSide() {
    runner_->stop_root_operation_worker();
    controller_->join_workers();
  }

  // Applies the worker's results as they arrive until no root operation is pending and its worker has
  // ended, so the next one may start (bounded).
  bool settle(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return settle_until([] { return true; }, limit);
  }
  // The same until `done` also holds. Only a root operation's results move what it looks at, so once
  // all is idle and `done` does not hold, it never will.
  bool settle_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      controller_->apply_worker_results();
      const bool idle = !controller_->state().flags.root_operation_pending.get() && runner_->worker_ended();
      if (idle) return done();
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      runner_->wait_for_change(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    }
  }
  // The next command the controller queued for the backend, if any.
  std::optional<BackendCommand> next_command() {
    auto popped = pop_next_job(*queue_, Clock::now(), std::nullopt);
    return std::move(popped.command);
  }
  void answer(BackendEvent event) { ASSERT_TRUE(sender_.send(std::move(event))); }
  const AddressBook& book() const { return *controller_->state().address_book.borrow(); }
  fs::path book_path() const { return *places_.book_path; }

  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();

 private:
  fs::path home_;
  RecoveryRoadEnv env_;
  StartupPlaces places_;
  BackendEventSender sender_;
  std::shared_ptr<BackendQueue> queue_;
  std::shared_ptr<RootOperationController> runner_;
  std::unique_ptr<Controller> controller_;
};

class RecoveryRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zantle-recovery-road-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    // The verification asks whether the program's window is in front: it is.
    platform::set_foreground_query([] { return std::optional<bool>(true); });
  }
  void TearDown() override {
    platform::set_foreground_query(nullptr);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Home A holds an identity whose roster is published (its record key known) and two contacts.
  void save_identity_in(const fs::path& home) {
    RecoveryRoadEnv env("ZANTLE_HOME", home.string());
    const StartupPlaces places = system_startup_places();
    AddressBook book = identity_testing::created_identity_book(places.root_keys);
    ASSERT_FALSE(book.identity_id.empty());
    book.roster_record_key = SecretString(brisel::encode_base64url(brisel::Bytes(32, 0x52)));
    for (const char* name : {"ZZZ0 Ada", "ZZZ0 Bo"}) {
      SavedContact c;
      c.id = book.next_contact_id++;
      c.name = name;
      c.phone = "+000 0000";
      book.contacts.push_back(std::move(c));
    }
    ASSERT_TRUE(save_address_book(book, places.book_path, places.protector));
    identity = book.identity_id;
  }

  fs::path dir;
  std::string identity;
  RecoveryRoadEnv approve{"ZANTLE_USER_VERIFICATION", "approve"};
  const std::string passphrase = "ZZZ0 correct horse passphrase";
};

TEST_F(RecoveryRoad, BadFilesGiveTheirTextAndAnExportRestoresItsContactsInASecondHome) {
  RecoveryRoadLog log;
  save_identity_in(dir / "a");
  ASSERT_FALSE(HasFatalFailure());
  const fs::path exported = dir / "moved.zantle-recovery";
  std::string root_text;
  {
    RecoveryRoadSide a(dir / "a");
    a.window->export_recovery_file(exported.string(), SecretString(passphrase), SecretString(passphrase));
    ASSERT_TRUE(a.settle());
    EXPECT_EQ(a.window->recovery_status(),
              "Encrypted recovery file created. Keep the passphrase separate; Zantle cannot recover it.");
    ASSERT_TRUE(fs::is_regular_file(exported));
    EXPECT_EQ(fs::status(exported).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(a.window->recovery_passphrase().empty());

    // The files that are no recovery file, each with its text; the address book stays byte for byte.
    const fs::path fifo = dir / "fifo.zantle-recovery";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir / "folder.zantle-recovery";
    fs::create_directories(folder);
    const fs::path oversized = dir / "oversized.zantle-recovery";
    { std::ofstream(oversized, std::ios::binary) << "{"; }
    fs::resize_file(oversized, 32u * 1024 * 1024 + 1);  // sparse
    const fs::path empty = dir / "empty.zantle-recovery";
    { std::ofstream(empty, std::ios::binary); }
    const fs::path truncated = dir / "truncated.zantle-recovery";
    {
      const std::string whole = recovery_road_read(exported);
      std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
    }
    struct BadFile {
      fs::path path;
      std::string passphrase;
      std::string text;
    };
    const std::vector<BadFile> bad = {
        {fifo, passphrase, "The recovery file is not a regular file."},
        {folder, passphrase, "The recovery file is not a regular file."},
        {oversized, passphrase, "The recovery file is empty or larger than 32 MiB."},
        {empty, passphrase, "The recovery file is empty or larger than 32 MiB."},
        {truncated, passphrase, "This file is not a valid Zantle recovery file."},
        {exported, "ZZZ0 wrong horse passphrase", "The recovery passphrase is incorrect or the file was changed."},
        {dir / "missing.zantle-recovery", passphrase, "Could not inspect the recovery file: No such file or directory"},
    };
    const std::string book_before = recovery_road_read(a.book_path());
    for (const BadFile& b : bad) {
      SCOPED_TRACE(b.path.filename().string());
      a.window->import_recovery_file(b.path.string(), SecretString(b.passphrase));
      ASSERT_TRUE(a.settle(std::chrono::seconds(20))) << "the read did not end";
      EXPECT_EQ(a.window->recovery_status(), b.text);
      EXPECT_FALSE(a.next_command()) << "nothing is looked up for a file that did not open";
      EXPECT_EQ(recovery_road_read(a.book_path()), book_before);
      EXPECT_EQ(a.book().contacts.size(), 2u);
    }
    auto root = unlock_root_key(RootKeyAuthorizationTestAccess::make(), identity, system_startup_places().root_keys);
    ASSERT_TRUE(root) << root.error();
    root_text = std::string(root->view());
  }

  // The export, moved to a home without an identity: read, checked against the fetched roster, applied.
  RecoveryRoadSide b(dir / "b");
  ASSERT_TRUE(b.book().identity_id.empty());
  b.window->import_recovery_file(exported.string(), SecretString(passphrase));
  ASSERT_TRUE(b.settle());
  EXPECT_EQ(b.window->recovery_status(), kRecoveryChecking);
  auto command = b.next_command();
  ASSERT_TRUE(command);
  auto* lookup = std::get_if<command::LookupOwnRoster>(&*command);
  ASSERT_NE(lookup, nullptr);
  ASSERT_TRUE(lookup->recovery_check);
  EXPECT_EQ(lookup->identity_id, identity);
  std::string roster_json;
  {
    // The roster as the network holds it: the one home A saved.
    RecoveryRoadEnv env("ZANTLE_HOME", (dir / "a").string());
    const StartupPlaces places = system_startup_places();
    auto a_book = load_address_book(places.book_path, places.protector);
    ASSERT_TRUE(a_book.book.device_roster);
    roster_json = records::encode_record_compact(*a_book.book.device_roster)->str();
  }
  b.answer(BackendEvent(event::OwnRosterLookedUp{lookup->recovery_check, std::nullopt, std::nullopt, identity, false,
                                                 roster_json}));
  b.settle_until([&] { return !b.book().identity_id.empty(); });
  ASSERT_TRUE(b.settle());
  EXPECT_EQ(b.book().identity_id, identity) << b.window->recovery_status();
  std::vector<std::string> names;
  for (const auto& c : b.book().contacts) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ZZZ0 Ada", "ZZZ0 Bo"}));
  // Saved in home B: a restart there has the identity and its contacts.
  {
    auto saved = load_address_book(b.book_path());
    EXPECT_EQ(saved.book.identity_id, identity);
    EXPECT_EQ(saved.book.contacts.size(), 2u);
  }

  // Nothing logged, at any level, holds the passphrases or the root key.
  const std::string logged = log.text();
  EXPECT_GT(log.lines(), 0);
  EXPECT_EQ(logged.find("horse passphrase"), std::string::npos) << logged;
  // The key pair text is "KIND:public:secret" in quotes: neither it nor its secret half shows.
  ASSERT_FALSE(root_text.empty());
  EXPECT_EQ(logged.find(root_text), std::string::npos);
  const std::string secret_half = root_text.substr(root_text.find_last_of(':') + 1, 20);
  ASSERT_GE(secret_half.size(), 16u);
  EXPECT_EQ(logged.find(secret_half), std::string::npos);
}

}  // namespace
}  // namespace zantle::ui
