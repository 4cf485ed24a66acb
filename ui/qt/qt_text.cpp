#include "ui/qt/qt_text.hpp"

#include <QByteArray>

namespace zantle::ui {

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string from_qstring(const QString& text) { return text.toStdString(); }

QStringList to_qstring_list(const std::vector<std::string>& texts) {
  QStringList out;
  out.reserve(static_cast<qsizetype>(texts.size()));
  for (const auto& t : texts) out.push_back(to_qstring(t));
  return out;
}

std::vector<std::string> from_qstring_list(const QStringList& texts) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(texts.size()));
  for (const auto& t : texts) out.push_back(from_qstring(t));
  return out;
}

brisel::SecretString to_secret(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  brisel::SecretString secret(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  brisel::secure_wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
  return secret;
}

void wipe_qstring(QString& text) {
  // A shared copy (held by a text field, say) is not ours to overwrite; detaching would only wipe a
  // fresh copy, so only the sole holder wipes.
  if (!text.isEmpty() && text.isDetached()) {
    brisel::secure_wipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text = QString();
}

QString image_source(QStringView name, const window::WindowImage& image, unsigned long long revision) {
  if (image.empty()) return {};
  return QStringLiteral("image://zantle/%1?rev=%2").arg(name).arg(revision);
}

}  // namespace zantle::ui
