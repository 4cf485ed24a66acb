// libFuzzer over the stored conversation, delivery, attachment, history and group records. The
// first byte picks the reader; whatever reads must write compact bytes that read again and write
// the very same bytes (stored forms are hashed and compared byte for byte).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/records/attachments.hpp"
#include "src/records/delivery.hpp"
#include "src/records/group_ops.hpp"
#include "src/records/history.hpp"
#include "src/records/rich_state.hpp"

namespace fuzz_records_ii_stores {

namespace {
template <class T>
void check(std::string_view text) {
  auto first = zantle::records::decode_record_json<T>(text);
  if (!first) return;
  auto written = zantle::records::encode_record_compact(*first);
  if (!written) return;  // a text that is not UTF-8 is refused by the writer
  auto second = zantle::records::decode_record_json<T>(written->view());
  if (!second) __builtin_trap();
  auto again = zantle::records::encode_record_compact(*second);
  if (!again || again->view() != written->view()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace a = zantle::attachments;
  namespace r = zantle::rich;
  namespace h = zantle::history;
  namespace g = zantle::groups;
  switch (data[0] % 20) {
    case 0: check<zantle::StoredOutgoingDelivery>(text); break;
    case 1: check<zantle::StoredIncomingDeliveryRecord>(text); break;
    case 2: check<zantle::StoredMessage>(text); break;
    case 3: check<zantle::StoredMlsState>(text); break;
    case 4: check<zantle::StoredPendingMessage>(text); break;
    case 5: check<zantle::StoredMessagingOwner>(text); break;
    case 6: check<zantle::Privacy>(text); break;
    case 7: check<zantle::FileDraft>(text); break;
    case 8: check<a::TransferRecord>(text); break;
    case 9: check<a::Catalog>(text); break;
    case 10: check<a::UploadRecord>(text); break;
    case 11: check<r::Session>(text); break;
    case 12: check<r::Intent>(text); break;
    case 13: check<r::PacketRecord>(text); break;
    case 14: check<r::RichIndex>(text); break;
    case 15: check<r::RichProjection>(text); break;
    case 16: check<h::RouteState>(text); break;
    case 17: check<h::Journal>(text); break;
    case 18: check<h::Imported>(text); break;
    default: check<g::GroupOperation>(text); break;
  }
  return 0;
}

}  // namespace fuzz_records_ii_stores
