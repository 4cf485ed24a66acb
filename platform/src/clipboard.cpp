/*
 * Both directions refuse oversized text before copying it, but only reading checks the encoding,
 * so MemoryClipboard can hold bytes that a later read_text rejects.
 */
#include "platform/src/clipboard.hpp"

#include "brisel-tools/src/utf8.hpp"

namespace zantle::platform {

brisel::Result<std::string, std::string> clipboard_text_from_bytes(std::string_view bytes) {
  // The limit is inclusive: exactly 2097152 bytes pass, one more is refused.
  if (bytes.size() > kClipboardTextLimit) return brisel::Err(std::string(kClipboardTooLarge));
  if (!brisel::is_valid_utf8(bytes)) return brisel::Err(std::string(kClipboardNotUtf8));
  return std::string(bytes);
}

brisel::Result<std::string, std::string> MemoryClipboard::read_text() {
  if (!content_) return brisel::Err(std::string(kClipboardNoText));
  return clipboard_text_from_bytes(*content_);
}

brisel::Result<void, std::string> MemoryClipboard::write_text(std::string_view text) {
  if (text.size() > kClipboardTextLimit) return brisel::Err(std::string(kClipboardTooLarge));
  content_ = std::string(text);
  return {};
}

}  // namespace zantle::platform
