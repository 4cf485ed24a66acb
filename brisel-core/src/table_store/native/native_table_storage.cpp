/*
 * Maps table names to database files in one private folder, and opens, deletes and wipes those
 * files. Opening and deleting a single table both go through database_path, which validates the
 * names, creates the folder and joins the path. The namespace-wide wipe instead lists the folder
 * and picks files by name, so file_name and belongs_to_namespace must agree on the form namespace,
 * underscore, table. The object keeps no state but the configuration source, which each operation
 * calls anew.
 */
#include "brisel-core/src/table_store/native/native_table_storage.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "brisel-core/src/table_store/table_naming.hpp"
#include "brisel-tools/src/log.hpp"
#include "brisel-tools/src/private_paths.hpp"

namespace brisel {

namespace {

constexpr std::string_view kNativeTableStorageTarget = "tstore";

// Quoted, escaped form of a path for log lines.
std::string quote_path(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// A namespace and an internal table name become part of a file name: neither may carry a path
// separator or anything else that could point outside the folder.
APIResult<void> check_names(std::string_view ns, std::string_view table) {
  if (!is_valid_table_name(ns))
    return Err(BriselAPIError::invalid_argument("namespace is invalid", "namespace", std::string(ns)));
  if (table.empty() || !is_valid_table_name(table))
    return Err(BriselAPIError::invalid_argument("table name is invalid", "table", std::string(table)));
  return {};
}

// Namespace "app" and table "t" give app_t; without a namespace the file is just t. A change of
// separator here needs the same change in the prefix built by delete_all_in_namespace.
std::string file_name(std::string_view ns, std::string_view table) {
  return ns.empty() ? std::string(table) : fmt::format("{}_{}", ns, table);
}

// Whole-name match of a file of this namespace: prefix, then a stored table name or the table
// list's name, then nothing or a SQLite companion suffix.
bool belongs_to_namespace(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    // The strict comparison keeps a name that is nothing but a suffix whole. With prefix app_, the
    // file app_t-wal leaves t-wal and then t, which is tested as a table name.
    if (rest.size() > suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix) {
      rest.remove_suffix(suffix.size());
      break;
    }
  }
  return rest == kAllTablesTableName || is_stored_table_name(rest);
}

BriselAPIError io_error(int err, const std::string& what) {
  return api_error_from_kv(KvError::io(err, fmt::format("{}: {}", what, std::strerror(err))));
}

}  // namespace

APIResult<std::string> NativeTableStorage::database_path(std::string_view table) const {
  const TableStoreConfig config = config_();
  if (auto c = check_names(config.namespace_name, table); !c) return Err(c.error());
  // Runs after the name check, so invalid names create nothing. It also runs on the way to a
  // delete.
  const std::error_code ec = create_private_folders(config.directory);
  if (ec) return Err(io_error(ec.value(), fmt::format("failed to create folder {}", quote_path(config.directory))));
  return (std::filesystem::path(config.directory) / file_name(config.namespace_name, table)).string();
}

APIResult<std::shared_ptr<KeyValueDatabase>> NativeTableStorage::open_database(std::string_view table,
                                                                               std::uint32_t column_count) const {
  auto path = database_path(table);
  if (!path) return Err(path.error());
  auto db = KeyValueDatabase::open(*path, column_count);
  if (!db) return Err(api_error_from_kv(db.error()));
  BRISEL_TRACE(kNativeTableStorageTarget, "opened table store '{}' at path '{}' with {} columns", table, quote_path(*path), column_count);
  return std::move(*db);
}

APIResult<bool> NativeTableStorage::delete_database(std::string_view table) const {
  auto path = database_path(table);
  if (!path) return Err(path.error());
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is gone still counts as found and is
  // unlinked.
  if (::lstat(path->c_str(), &st) != 0) {
    BRISEL_DEBUG(kNativeTableStorageTarget, "TableStore::delete '{}' at path '{}' not deleted", table, quote_path(*path));
    return false;
  }
  BRISEL_TRACE(kNativeTableStorageTarget, "TableStore::delete '{}' at path '{}' deleted", table, quote_path(*path));
  if (::unlink(path->c_str()) != 0) return Err(io_error(errno, fmt::format("failed to remove {}", quote_path(*path))));
  return true;
}

APIResult<std::size_t> NativeTableStorage::delete_all_in_namespace() const {
  const TableStoreConfig config = config_();
  if (!is_valid_table_name(config.namespace_name))
    return Err(BriselAPIError::invalid_argument("namespace is invalid", "namespace", config.namespace_name));
  struct stat st {};
  // Unlike database_path, a wipe does not create the folder: with none there, the count is 0.
  if (::stat(config.directory.c_str(), &st) != 0) return std::size_t{0};
  const std::string prefix = config.namespace_name.empty() ? std::string() : config.namespace_name + "_";
  DIR* dir = ::opendir(config.directory.c_str());
  if (!dir) return Err(io_error(errno, fmt::format("failed to list {}", quote_path(config.directory))));
  // The descriptor belongs to dir and is closed with it. Unlinking relative to it keeps the
  // removal in the folder being listed, even if its path is renamed meanwhile.
  const int dfd = ::dirfd(dir);
  std::size_t removed = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name must be valid UTF-8 (the namespace check covers the prefix; the rest is ASCII).
    if (!belongs_to_namespace(name, prefix)) continue;
    // Removes the entry itself, never what a link points to; a folder fails and is reported.
    if (::unlinkat(dfd, entry->d_name, 0) == 0) {
      BRISEL_DEBUG(kNativeTableStorageTarget, "delete_all_in_namespace: removed '{}'", name);
      // Companion files count too: a table with -wal and -shm files adds 3.
      ++removed;
    } else {
      // One failed removal does not end the wipe: the entry is logged and left out of the count.
      BRISEL_WARN(kNativeTableStorageTarget, "delete_all_in_namespace: failed to remove '{}': {}", name, std::strerror(errno));
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace brisel
