#pragma once
// Shared fixtures of the table store tests: a scratch folder, a full disk, captured log lines, a
// runner for coroutines, and an in-memory user-secret store.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/table_store/native/key_value_database.hpp"
#include "brisel-core/src/table_store/table_db.hpp"
#include "brisel-core/src/table_store/table_store.hpp"
#include "brisel-core/testing/run_to_end.hpp"
#include "brisel-core/testing/scratch_folder.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel::test {

// The table store tests' scratch folder.
class ScratchDir : public ::brisel::testing::ScratchFolder {
 public:
  ScratchDir() : ScratchFolder("brisel-tstore-") {}
};

// Files of this process may not grow past a few bytes while it lives, as on a full disk; writes
// that would are refused (EFBIG, its signal ignored) instead of ending the process.
struct FileSizeCap {
  rlimit before{};
  void (*signal_before)(int) = nullptr;
  FileSizeCap() {
    getrlimit(RLIMIT_FSIZE, &before);
    signal_before = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = before;
    cap.rlim_cur = 512;
    setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, signal_before);
  }
};

struct CapturedLine {
  LogLevel level;
  std::string target;
  std::string message;
  std::string log_key;
};

class LogCapture {
 public:
  LogCapture() {
    previous_level_ = max_log_level();
    set_max_log_level(LogLevel::Trace);
    previous_ = set_log_sink([this](const LogEvent& e) {
      std::lock_guard lock(mutex_);
      lines_.push_back({e.level, std::string(e.target), std::string(e.message), std::string(e.log_key)});
    });
  }
  ~LogCapture() {
    set_log_sink(std::move(previous_));
    set_max_log_level(previous_level_);
  }
  std::vector<CapturedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Lines whose message contains `text` (at `level` when given).
  std::size_t count(std::string_view text, std::optional<LogLevel> level = std::nullopt) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.message.find(text) != std::string::npos && (!level || l.level == *level)) ++n;
    return n;
  }
  std::size_t count_level(LogLevel level) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.level == level) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
  LogSink previous_;
  LogLevel previous_level_;
};

// Runs `aw` to its end on a context of its own; what it throws comes out.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  return ::brisel::testing::run_to_end(std::move(aw));
}
inline void run(boost::asio::awaitable<void> aw) { ::brisel::testing::run_to_end(std::move(aw)); }

class MemorySecretStore final : public UserSecretStore {
 public:
  APIResult<std::optional<SecretBytes>> load_user_secret(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (fail_load) return Err(BriselAPIError::generic("vault unavailable"));
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>{SecretBytes(ByteView(it->second))};
  }
  APIResult<bool> save_user_secret(std::string_view key, ByteView value) override {
    std::lock_guard lock(mutex_);
    ++saves;
    const bool existed = entries.contains(std::string(key));
    entries[std::string(key)] = Bytes(value.begin(), value.end());
    return existed;
  }
  std::mutex mutex_;
  std::map<std::string, Bytes> entries;
  bool fail_load = false;
  int saves = 0;
};

// The node's BRS0 cryptosystem, for tables made outside a TableStore. Its Crypto component lives
// in a registry kept for the whole test run.
inline CryptoSystemPtr table_cryptosystem() {
  static auto* registry = [] {
    auto* r = new BriselComponentRegistry{BriselStartupOptions{}};
    r->register_component<Crypto>();
    return r;
  }();
  return registry->lookup<Crypto>()->brs0();
}

// A device key whose 32 bytes are all `fill`.
inline SharedSecret device_key(std::uint8_t fill) {
  SharedSecret s;
  s.kind = CRYPTO_KIND_BRS0;
  s.value = BareSharedSecret(Bytes(32, fill));
  return s;
}

// One two-column table "tbl" in a scratch folder, its values encrypted under device_key(3).
class OpenTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = KeyValueDatabase::open((dir.path() / "t").string(), 2);
    ASSERT_TRUE(opened.has_value());
    kv = *opened;
    auto ctx = std::make_shared<TableStoreContext>();
    ctx->log_key = "node-7";
    ctx->config = [] { return TableStoreConfig{}; };
    db.emplace("tbl", table_cryptosystem(), ctx, kv, device_key(3), device_key(3), 2);
  }

  ScratchDir dir;
  std::shared_ptr<KeyValueDatabase> kv;
  std::optional<TableDB> db;
};

inline ByteView bv(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
inline Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs the sqlite3 command-line tool on a file and returns its output.
inline std::string sqlite3_cli(const std::string& path, const std::string& sql) {
  const std::string cmd = fmt::format("sqlite3 '{}' \"{}\" 2>&1", path, sql);
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace brisel::test
