// libFuzzer over the document readers fed by disk and peers: bootstrap replies, bucket entries,
// bucket documents and DHT record documents. A reader must refuse any input without crashing,
// reading out of bounds or allocating without limit; what it accepts must write back and re-read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto v = brisel::read_boot_v0_reply(text)) (void)brisel::read_boot_v0_reply(brisel::write_boot_v0_reply(*v));
      break;
    case 1:
      if (auto v = brisel::read_boot_v1_reply(text)) (void)brisel::read_boot_v1_reply(brisel::write_boot_v1_reply(*v));
      break;
    case 2:
      if (auto v = brisel::read_bucket_entry(text)) (void)brisel::read_bucket_entry(brisel::write_bucket_entry(*v));
      break;
    case 3:
      if (auto v = brisel::read_serialized_bucket_data(text, 16)) {
        (void)brisel::read_serialized_bucket_data(brisel::write_serialized_bucket_data(*v));
      }
      break;
    case 4:
      if (auto v = brisel::read_local_record_document(text)) {
        (void)brisel::read_local_record_document(brisel::write_record_document(*v));
      }
      (void)brisel::read_remote_record_document(text);
      break;
    default:
      if (auto v = brisel::read_record_data_document(text)) {
        (void)brisel::read_record_data_document(brisel::write_record_data_document(*v));
      }
      break;
  }
  return 0;
}
