// libFuzzer over rich contact codes (pasted text). A code that reads is canonical: encoding its
// card again gives back exactly the trimmed text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/records/rich_state.hpp"
#include "src/records/text_forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto card = zantle::rich::parse_rich_offer_text(text);
  if (!card) return 0;
  auto again = zantle::rich::encode_rich_offer_text(*card);
  if (!again || *again != zantle::trim_unicode_white_space(text)) __builtin_trap();
  (void)zantle::rich::rich_offer_hash(*card);
  return 0;
}
