#include "brisel-tools/src/text_tools.hpp"

namespace brisel {

std::string format_text_list(const std::vector<std::string>& texts, std::size_t row_length, std::size_t indent,
                             bool brackets, bool line_breaks) {
  const bool wrap = row_length != 0 && texts.size() > row_length;
  std::string out;
  if (brackets) out += '[';
  if (wrap && line_breaks) out += '\n';
  std::size_t in_row = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (wrap && in_row == 0) out.append(indent, ' ');
    out += texts[i];
    if (i + 1 != texts.size()) out += ',';
    if (wrap && ++in_row == row_length) {
      out += '\n';
      in_row = 0;
    }
  }
  if (wrap && line_breaks) out += '\n';
  if (brackets) out += ']';
  return out;
}

std::string ResolverError::to_string() const { return "Generic resolver error: " + text; }

}  // namespace brisel
