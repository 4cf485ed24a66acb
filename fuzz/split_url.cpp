// libFuzzer target: the URL splitter that reads dial information peers announce, its parts' parsers
// and its display form, and percent coding, which must round-trip. The display form of a split URL
// need not split back to the same parts: user information ends at the first "@" anywhere (even one
// a decoded path shows) and a fragment alone is shown as stored, both rules of the splitter.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brisel-tools/src/split_url.hpp"
#include "brisel-tools/src/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = brisel::split_url_parse(text)) {
    (void)brisel::split_url_host_and_port(*url, 80);
    (void)brisel::split_url_parse(url->to_string());
  }
  (void)brisel::UrlHost::parse(text);
  (void)brisel::UrlPath::parse(text);
  // The encoders keep '%' as written (text may already be encoded), so only text without one round-trips.
  if (brisel::is_valid_utf8(text) && text.find('%') == std::string_view::npos) {
    for (const auto& encoded : {brisel::percent_encode_url(text), brisel::percent_encode_url_userinfo(text)}) {
      auto decoded = brisel::percent_decode_url(encoded);
      if (!decoded || *decoded != text) std::abort();
    }
  }
  return 0;
}
