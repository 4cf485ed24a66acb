// The route store's saved content (route sets with their secret keys, hops and statistics, and the
// key index) read from arbitrary text: a text the reader takes is written again, and what it writes
// must read back and write the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brisel-core/src/routing_table/route_spec_store/route_spec_store_content.hpp"

namespace fuzz_route_store_content {

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brisel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto content = read_route_spec_store_content(text);
  if (!content) return 0;
  const SecretString written = write_route_spec_store_content(*content);
  auto again = read_route_spec_store_content(written.view());
  if (!again) std::abort();
  if (write_route_spec_store_content(*again).view() != written.view()) std::abort();
  return 0;
}

}  // namespace fuzz_route_store_content
