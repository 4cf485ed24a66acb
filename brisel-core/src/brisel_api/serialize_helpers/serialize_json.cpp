#include "brisel-core/src/brisel_api/serialize_helpers/serialize_json.hpp"

namespace brisel::detail {

std::string byte_list_text(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace brisel::detail
