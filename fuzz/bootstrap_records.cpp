// libFuzzer over the bootstrap texts that come from the DNS and from configuration: version 0 and
// version 1 record texts (with and without a signing key) and dial-info URLs and short forms. A
// parser must refuse any input without crashing or reading out of bounds; host names are never
// resolved here.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisel-core/src/network_manager/bootstrap/bootstrap_record.hpp"

namespace fuzz_bootstrap_records {

namespace {

brisel::DialInfoConverter offline_converter() {
  return brisel::DialInfoConverter([](const std::string&) -> brisel::Result<std::vector<brisel::SocketAddress>, std::string> {
    return brisel::Err(std::string("offline"));
  });
}

// Refuses every signature without looking at it (the cryptosystem has its own targets).
brisel::APIResult<std::optional<brisel::PublicKeyGroup>> refuse_all(const std::vector<brisel::PublicKey>&, brisel::ByteView,
                                                                   const std::vector<brisel::Signature>&) {
  return std::optional<brisel::PublicKeyGroup>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto converter = offline_converter();
  switch (data[0] % 5) {
    case 0:
      (void)brisel::bootstrap_record_from_v0_txt(converter, text);
      break;
    case 1:
      (void)brisel::bootstrap_record_from_v1_txt(converter, text, {}, refuse_all);
      break;
    case 2: {
      const brisel::PublicKey key{brisel::CRYPTO_KIND_BRS0, brisel::BarePublicKey(brisel::Bytes(32, 7))};
      (void)brisel::bootstrap_record_from_v1_txt(converter, text, {key}, refuse_all);
      break;
    }
    case 3:
      (void)converter.url_to_dial_info_list(text);
      break;
    default: {
      const auto bar = text.find('|');
      (void)converter.short_to_dial_info_list(std::string_view(text).substr(0, bar),
                                              bar == std::string::npos ? "11.0.0.1" : text.substr(bar + 1));
      (void)brisel::bootstrap_txt_version(text);
      break;
    }
  }
  return 0;
}

}  // namespace fuzz_bootstrap_records
