#pragma once
// The gateway client's XML reading: a tree of local names and their character data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/igd/igd.hpp"

namespace brisel {

// Elements nested deeper than this are refused; gateway documents are a few levels deep.
inline constexpr std::size_t kIgdMaxXmlDepth = 64;

struct XmlElement {
  std::string name;  // the local name (after the last ':')
  std::vector<XmlElement> children;
  std::string text;  // character data directly inside: trimmed runs, CDATA unchanged
};

// The root element, or "parse error: " and the reason.
Result<XmlElement, IgdError> parse_xml_document(std::string_view text);

// The first child with exactly that name.
const XmlElement* find_child(const XmlElement& element, std::string_view name);
// Its text with surrounding whitespace trimmed.
std::optional<std::string> find_child_text(const XmlElement& element, std::string_view name);

std::string_view trim_ascii(std::string_view text);

}  // namespace brisel
