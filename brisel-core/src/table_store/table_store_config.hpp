#pragma once
// What the table store reads of the node's configuration, taken afresh at every use so a changed
// configuration takes effect at the next call. The component wiring fills it from the
// configuration tree (section BriselConfigTableStore and the namespace).
#include <cstdint>
#include <functional>
#include <string>


namespace brisel {

struct TableStoreConfig {
  // table_store.*
  std::string directory;
  bool delete_all = false;  // table_store.delete
  bool wipe_on_invalid_device_encryption_key = true;
  std::uint32_t max_value_size_mb = 64;
  // namespace
  std::string namespace_name;
};

using TableStoreConfigSource = std::function<TableStoreConfig()>;

}  // namespace brisel
