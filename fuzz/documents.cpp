// libFuzzer over the document readers fed by disk and peers: bootstrap replies, bucket entries,
// bucket documents and DHT record documents. A reader must refuse any input without crashing,
// reading out of bounds or allocating without limit; what it accepts must write back and re-read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-core/src/routing_table/bucket_entry/bucket_entry_document.hpp"
#include "brisel-core/src/routing_table/types/peer_info.hpp"
#include "brisel-core/src/storage_manager/record_store/record_document.hpp"

namespace fuzz_documents {

namespace {

// What a reader accepted must write back in a form it reads again, and that form must be stable.
template <class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = read(written);
  if (!second || write(*second) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      check_round_trip(text, [](std::string_view t) { return brisel::read_boot_v0_reply(t); },
                       [](const auto& v) { return brisel::write_boot_v0_reply(v); });
      break;
    case 1:
      check_round_trip(text, [](std::string_view t) { return brisel::read_boot_v1_reply(t); },
                       [](const auto& v) { return brisel::write_boot_v1_reply(v); });
      break;
    case 2:
      check_round_trip(text, [](std::string_view t) { return brisel::read_bucket_entry(t); },
                       [](const auto& v) { return brisel::write_bucket_entry(v); });
      break;
    case 3:
      check_round_trip(text, [](std::string_view t) { return brisel::read_serialized_bucket_data(t, 16); },
                       [](const auto& v) { return brisel::write_serialized_bucket_data(v); });
      break;
    case 4:
      check_round_trip(text, [](std::string_view t) { return brisel::read_local_record_document(t); },
                       [](const auto& v) { return std::string(brisel::write_record_document(v).view()); });
      (void)brisel::read_remote_record_document(text);
      break;
    default:
      check_round_trip(text, [](std::string_view t) { return brisel::read_record_data_document(t); },
                       [](const auto& v) { return brisel::write_record_data_document(v); });
      break;
  }
  return 0;
}

}  // namespace fuzz_documents
