// A record store's rows as a load reads them: a records-table key, then a record document whose
// bookkeeping the index measures, lists and rebuilds. Nothing may crash or allocate by a claimed
// size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brisel-core/src/storage_manager/record_store/record_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  if (size < 1) return 0;
  const std::size_t key_len = data[0] % 48;
  if (size < 1 + key_len) return 0;
  auto key = decode_record_table_key(ByteView(data + 1, key_len));
  if (!key) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + key_len), size - 1 - key_len);
  auto record = read_remote_record_document(text);
  if (!record) return 0;
  (void)record_storage_size(*key, *record);
  (void)record_subkey_seqs_for(*record, record->stored_subkeys);
  std::vector<SubkeyInfo> infos;
  for (std::size_t i = 0; i < record->subkey_sizes.size(); ++i) infos.emplace_back(std::nullopt, record->subkey_sizes[i]);
  record_replace_subkey_infos(*record, infos);
  (void)SubkeyTableKey{key->record_key, 1}.bytes();
  return 0;
}
