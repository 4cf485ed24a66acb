/*
 * Parses XML with pugixml and copies the result into a tree of XmlElement, so nothing returned
 * refers to pugixml's document. parse_xml_document loads the text and, if that fails, retries with
 * the text cut at the failure, which keeps a root element that was followed by junk. convert then
 * copies names and character data, and the find functions look up direct children by local name.
 */
#include "brisel-tools/src/igd/xml.hpp"

#include <algorithm>
#include <cstring>

#include <pugixml.hpp>

namespace brisel {
namespace {

// "s:Envelope" becomes "Envelope". Elements that differ only in their namespace prefix can no
// longer be told apart afterwards.
std::string local_name(std::string_view name) {
  const auto colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Reason texts of the reader for pugixml's failure kinds.
std::string failure_reason(const pugi::xml_parse_result& result, std::string_view text, bool have_root) {
  switch (result.status) {
    case pugi::status_no_document_element:
      return "no root element";
    case pugi::status_end_element_mismatch: {
      const auto off = static_cast<std::size_t>(result.offset);
      const bool at_close_tag = off >= 2 && off <= text.size() && text.substr(off - 2, 2) == "</";
      if (!at_close_tag) return "no root element";  // the text ended with elements still open
      return have_root ? "mismatched close tag" : "unbalanced close tag";
    }
    case pugi::status_bad_pi:
      return "unterminated pi";
    case pugi::status_bad_comment:
      return "unterminated comment";
    case pugi::status_bad_cdata:
      return "unterminated cdata";
    case pugi::status_bad_doctype:
      return "unterminated decl";
    case pugi::status_bad_end_element: {
      // A close tag that never reaches its '>' is cut short; one that does holds some other name.
      const auto off = std::min(static_cast<std::size_t>(result.offset), text.size());
      const auto open = text.rfind("</", off);
      if (open == std::string_view::npos) return "unterminated tag";
      return text.find('>', open) == std::string_view::npos ? "unterminated close tag" : "mismatched close tag";
    }
    case pugi::status_unrecognized_tag:
    case pugi::status_bad_start_element:
    case pugi::status_bad_attribute:
      return "unterminated tag";
    default:
      return result.description();
  }
}

// Converts pugixml's tree; recursion is bounded by kIgdMaxXmlDepth.
bool convert(const pugi::xml_node& node, XmlElement& out, std::size_t depth) {
  // The root counts as depth 1, so 64 levels pass and the 65th is refused.
  if (depth > kIgdMaxXmlDepth) return false;
  out.name = local_name(node.name());
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_element: {
        out.children.emplace_back();
        // The reference to the new child stays valid during the call, because the recursion grows
        // only that child's own list.
        if (!convert(child, out.children.back(), depth + 1)) return false;
        break;
      }
      case pugi::node_pcdata: {
        // Each run is trimmed by itself and joined without a separator: text "a " and " c" around
        // a child element gives "ac".
        const auto run = trim_ascii(child.value());
        out.text.append(run);
        break;
      }
      case pugi::node_cdata:
        out.text.append(child.value());
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  // The result is a view into the argument, so the caller must keep the text alive.
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

Result<XmlElement, IgdError> parse_xml_document(std::string_view text) {
  pugi::xml_document doc;
  // Comments, processing instructions and the document type are skipped; attributes are read
  // but not kept.
  const auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) {
    // Taken before the retries below, because they reload doc. If no retry succeeds, this first
    // reason is the one reported.
    const auto reason = failure_reason(result, text, bool(doc.document_element()));
    // Whatever follows the root element is ignored: when the text before the failure parses on
    // its own, the root closed before the failure.
    auto end = static_cast<std::size_t>(result.offset);
    bool recovered = false;
    // Each attempt cuts the text where the previous one failed. The offset must shrink each time,
    // or the loop stops. A failure at the very end is not retried, since nothing after the root
    // could be cut off.
    for (int attempt = 0; attempt < 4 && end > 0 && end < text.size(); ++attempt) {
      const auto again = doc.load_buffer(text.data(), end, pugi::parse_default, pugi::encoding_utf8);
      if (again) {
        recovered = true;
        break;
      }
      if (static_cast<std::size_t>(again.offset) >= end) break;
      end = static_cast<std::size_t>(again.offset);
    }
    if (!recovered) return std::unexpected(IgdError::parse(reason));
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return std::unexpected(IgdError::parse("no root element"));
  XmlElement out;
  if (!convert(root, out, 1)) return std::unexpected(IgdError::parse("elements nested too deeply"));
  return out;
}

const XmlElement* find_child(const XmlElement& element, std::string_view name) {
  for (const auto& child : element.children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

std::optional<std::string> find_child_text(const XmlElement& element, std::string_view name) {
  const XmlElement* child = find_child(element, name);
  // A missing child gives nullopt, while an empty element gives an empty string. Text inside
  // nested elements is not included.
  if (child == nullptr) return std::nullopt;
  return std::string(trim_ascii(child->text));
}

}  // namespace brisel
