#pragma once
// A record store's two tables, each in its own database file under a scratch folder (values
// encrypted under a device key), and helpers to open an index or a store over them.
#include <memory>
#include <optional>
#include <string>

#include "brisel-core/src/storage_manager/record_store/record_index.hpp"
#include "brisel-core/src/storage_manager/record_store/record_store.hpp"
#include "brisel-core/src/storage_manager/record_lock_table/record_lock_table.hpp"
#include "brisel-core/tests/record_store/record_store_test_support.hpp"
#include "brisel-core/tests/table_store_test_support.hpp"

namespace brisel::rs_test {

class StoreTables {
 public:
  explicit StoreTables(std::string name = "remote") : dir(std::in_place), name_(std::move(name)), base_(dir->path()) {
    reopen();
  }
  // Tables in a folder another process made (the crash test's writer, which is killed and so
  // would never remove a folder of its own).
  StoreTables(std::string name, std::filesystem::path existing) : name_(std::move(name)), base_(std::move(existing)) {
    reopen();
  }

  // Fresh handles on the same files (a restart).
  void reopen() {
    record_kv = *KeyValueDatabase::open(record_file(), 1);
    subkey_kv = *KeyValueDatabase::open(subkey_file(), 1);
    auto ctx = std::make_shared<TableStoreContext>();
    ctx->log_key = "node-rs";
    ctx->config = [] { return TableStoreConfig{}; };
    record_table.emplace(name_ + "_records", test::table_cryptosystem(), ctx, record_kv, test::device_key(3),
                         test::device_key(3), 1);
    subkey_table.emplace(name_ + "_subkeys", test::table_cryptosystem(), ctx, subkey_kv, test::device_key(3),
                         test::device_key(3), 1);
  }

  std::shared_ptr<const RecordStoreSettings> settings(const RecordStoreLimits& limits) const {
    return std::make_shared<RecordStoreSettings>(
        RecordStoreSettings{name_, limits, *record_table, *subkey_table, "node-rs"});
  }

  template <class D = RemoteRecordDetail>
  std::unique_ptr<RecordIndex<D>> open_index(const RecordStoreLimits& limits) const {
    auto r = test::run(RecordIndex<D>::open(settings(limits)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : nullptr;
  }

  const std::filesystem::path& folder() const { return base_; }
  std::string record_file() const { return (base_ / (name_ + "_records")).string(); }
  std::string subkey_file() const { return (base_ / (name_ + "_subkeys")).string(); }
  std::size_t record_rows() const { return count_rows(*record_table); }
  std::size_t subkey_rows() const { return count_rows(*subkey_table); }

  // The folder of the tables, when they made it themselves.
  std::optional<test::ScratchDir> dir;
  std::shared_ptr<KeyValueDatabase> record_kv;
  std::shared_ptr<KeyValueDatabase> subkey_kv;
  std::optional<TableDB> record_table;
  std::optional<TableDB> subkey_table;

 private:
  static std::size_t count_rows(const TableDB& t) {
    auto keys = t.get_keys_now(0);
    EXPECT_TRUE(keys.has_value());
    return keys ? keys->size() : 0;
  }
  std::string name_;
  std::filesystem::path base_;
};

inline RecordStoreLimits small_limits() {
  RecordStoreLimits l;
  l.subkey_cache_size = 8;
  l.max_subkey_size = 32768;
  l.max_record_data_size = 1048576;
  return l;
}

// Runs `f` (a coroutine body) on a fresh runtime and returns its result.
template <class F>
auto run_task(F&& f) {
  return test::run(f());
}

}  // namespace brisel::rs_test
