#pragma once
// The messenger's checks refuse with a plain sentence.
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"

namespace zantle {

inline brisel::Err<std::string> text_error(std::string_view sentence) { return brisel::Err(std::string(sentence)); }

}  // namespace zantle
