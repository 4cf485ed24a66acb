/*
 * Carries text between the program and Qt's clipboard: a read hands the raw bytes to the platform
 * check, a write is measured before it is converted, and failures come back as error strings.
 */
#include "ui/qt/qt_clipboard.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zantle::ui {

brisel::Result<std::string, std::string> QtClipboard::read_text() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!mime) return brisel::Err(std::string(platform::kClipboardNoText));
  // The raw bytes, checked before any conversion to a text.
  for (const char* format : {"text/plain;charset=utf-8", "text/plain"}) {
    const QString name = QString::fromLatin1(format);
    // The first format on offer decides: whatever the check makes of its bytes is returned, and
    // the other format is not tried.
    if (!mime->hasFormat(name)) continue;
    const QByteArray bytes = mime->data(name);
    return platform::clipboard_text_from_bytes(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  }
  return brisel::Err(std::string(platform::kClipboardNoText));
}

brisel::Result<void, std::string> QtClipboard::write_text(std::string_view text) {
  // The limit counts UTF-8 bytes, not characters, and a refused text leaves the clipboard as it
  // was.
  if (text.size() > platform::kClipboardTextLimit) return brisel::Err(std::string(platform::kClipboardTooLarge));
  QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return {};
}

}  // namespace zantle::ui
