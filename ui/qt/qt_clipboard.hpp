#pragma once
// The system clipboard through Qt (QGuiApplication::clipboard()), UI thread only.
#include "platform/src/clipboard.hpp"

namespace zantle::ui {

class QtClipboard final : public platform::Clipboard {
 public:
  brisel::Result<std::string, std::string> read_text() override;
  brisel::Result<void, std::string> write_text(std::string_view text) override;
};

}  // namespace zantle::ui
