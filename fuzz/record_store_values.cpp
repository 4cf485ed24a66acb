// The values a record store takes from peers and from its own metadata table: schema bytes, the
// stored value message of a subkey, and the storage manager's three metadata documents. Nothing
// may crash or allocate by a claimed size; what a reader accepts must write back and re-read the
// same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"
#include "brisel-core/src/storage_manager/types/storage_metadata_documents.hpp"

namespace fuzz_record_store_values {

namespace {

template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = read(written);
  if (!second || !(*second == *first) || write(*second) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto schema = decode_dht_schema(body);
      if (!schema) break;
      (void)dht_schema_subkey_count(*schema);
      (void)validate_dht_schema(*schema);
      auto again = decode_dht_schema(encode_dht_schema(*schema));
      if (!again || encode_dht_schema(*again) != encode_dht_schema(*schema)) __builtin_trap();
      break;
    }
    case 1: {
      auto value = EncryptedValueData::from_message_bytes(body);
      if (!value) break;
      (void)value->seq();
      (void)value->writer();
      (void)value->nonce();
      if (value->data().size() != value->data_size()) __builtin_trap();
      break;
    }
    case 2:
      check_round_trip(text, [](std::string_view t) { return read_offline_subkey_writes(t); },
                       [](const auto& v) { return write_offline_subkey_writes(v); });
      break;
    case 3:
      check_round_trip(text, [](std::string_view t) { return read_rehydration_requests(t); },
                       [](const auto& v) { return write_rehydration_requests(v); });
      break;
    default:
      check_round_trip(text, [](std::string_view t) { return read_descriptor_cache_keys(t); },
                       [](const auto& v) { return write_descriptor_cache_keys(v); });
      break;
  }
  return 0;
}

}  // namespace fuzz_record_store_values
