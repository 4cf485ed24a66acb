#include "brisel-core/src/component_error.hpp"

namespace brisel {

std::string ComponentError::to_string() const {
  if (const auto* e = api_error()) return e->to_string();
  return std::get<std::string>(value_);
}

BriselAPIError api_error_from_report(ComponentError report) {
  if (const auto* e = report.api_error()) return *e;
  return BriselAPIError::internal(report.to_string());
}

}  // namespace brisel
