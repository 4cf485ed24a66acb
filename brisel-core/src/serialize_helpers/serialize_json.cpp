#include "brisel-core/src/serialize_helpers/serialize_json.hpp"

namespace brisel::detail {

std::string input_size_text(std::size_t size) {
  return "(" + std::to_string(size) + (size == 1 ? " byte" : " bytes") + " not shown)";
}

}  // namespace brisel::detail
