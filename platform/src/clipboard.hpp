#pragma once
// The system clipboard, for plain text. The window's toolkit provides the real one (ui/qt/); the
// in-memory clipboard serves tests and windowless use. A text over kClipboardTextLimit is refused
// before it is converted or copied further, whoever put it there.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

inline constexpr std::size_t kClipboardTextLimit = 2 * 1024 * 1024;

inline constexpr std::string_view kClipboardTooLarge = "The clipboard text is larger than 2 MiB.";
inline constexpr std::string_view kClipboardNoText = "The clipboard holds no text.";
inline constexpr std::string_view kClipboardNotUtf8 = "The clipboard text is not valid UTF-8.";

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text (UTF-8), or why there is none to give.
  virtual brisel::Result<std::string, std::string> read_text() = 0;
  virtual brisel::Result<void, std::string> write_text(std::string_view text) = 0;
};

// Checks clipboard bytes before they become a text: size first, then encoding.
brisel::Result<std::string, std::string> clipboard_text_from_bytes(std::string_view bytes);

class MemoryClipboard final : public Clipboard {
 public:
  brisel::Result<std::string, std::string> read_text() override;
  brisel::Result<void, std::string> write_text(std::string_view text) override;
  // What another program put there, unchecked (tests place oversized or broken texts this way).
  void place_raw(std::string bytes) { content_ = std::move(bytes); }
  void clear() { content_.reset(); }

 private:
  std::optional<std::string> content_;
};

}  // namespace zantle::platform
