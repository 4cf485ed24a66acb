// libFuzzer over what the store reads from outside or from its own rows: the header of a sealed
// mailbox packet, a stored outgoing delivery checked against its packet, one capabilities element,
// and a rich contact code. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/records/record_json.hpp"
#include "src/rich/offer_forms.hpp"
#include "src/secure_store/delivery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const brisel::ByteView rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: {
      auto h = zantle::secure_store::read_message_packet_header(rest);
      // A header that reads describes exactly the bytes given.
      if (h && (rest.size() < 105 || h->sequence == 0 || h->created_at_unix >= h->expires_at_unix)) __builtin_trap();
      break;
    }
    case 1: {
      auto record = zantle::records::decode_record_json<zantle::StoredOutgoingDelivery>(text);
      if (record) (void)zantle::secure_store::queued_delivery_from_record(*record, 0, 0, 0);
      break;
    }
    case 2: {
      auto item = zantle::rich::read_rich_capability_item(text);
      if (item && static_cast<unsigned>(*item) > 9) __builtin_trap();
      break;
    }
    default: {
      auto card = zantle::rich::parse_rich_offer_text(text);
      if (card) (void)zantle::rich::encode_rich_offer_card(*card);
      break;
    }
  }
  return 0;
}
