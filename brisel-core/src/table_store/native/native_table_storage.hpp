#pragma once
// Where the table store's files lie and how they are opened, deleted and wiped. Stateless: the
// configuration is read at every call.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/table_store/native/key_value_database.hpp"
#include "brisel-core/src/table_store/table_store_config.hpp"

namespace brisel {

class NativeTableStorage {
 public:
  explicit NativeTableStorage(TableStoreConfigSource config) : config_(std::move(config)) {}

  // The table's file path, after making sure the folder exists.
  APIResult<std::string> database_path(std::string_view table) const;
  APIResult<std::shared_ptr<KeyValueDatabase>> open_database(std::string_view table, std::uint32_t column_count) const;
  // true when a file was found and removed.
  APIResult<bool> delete_database(std::string_view table) const;
  // Removes the namespace's table files (and their companion files); returns how many.
  APIResult<std::size_t> delete_all_in_namespace() const;

 private:
  TableStoreConfigSource config_;
};

}  // namespace brisel
