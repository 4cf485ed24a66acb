#include "brisel-tools/src/igd/messages.hpp"

#include <fmt/format.h>

namespace brisel {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string soap_envelope(std::string_view action_element) {
  return fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
      "<s:Body>{}</s:Body>\n"
      "</s:Envelope>",
      action_element);
}

std::string get_external_ip_address_element() {
  return fmt::format("<m:GetExternalIPAddress xmlns:m=\"{}\">\n        </m:GetExternalIPAddress>",
                     kIgdServiceNamespace);
}

std::string action_element(std::string_view action, const std::vector<std::string>& argument_names,
                           const std::map<std::string, std::string>& values, std::vector<std::string>& unknown) {
  std::string lines;
  for (const auto& name : argument_names) {
    auto it = values.find(name);
    if (it == values.end()) {
      unknown.push_back(name);
      continue;
    }
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("<{0}>{1}</{0}>", name, xml_escape(it->second));
  }
  return fmt::format("<u:{0} xmlns:u=\"{1}\">\n        {2}\n        </u:{0}>", action, kIgdServiceNamespace, lines);
}

std::string soap_action_header(std::string_view action) {
  return fmt::format("\"{}#{}\"", kIgdServiceNamespace, action);
}

}  // namespace brisel
