#pragma once
// Conversions between the port's texts (UTF-8 std::string, SecretString) and Qt's, in one place.
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <QStringList>

#include "brisel-tools/src/secret.hpp"
#include "src/window/window_image.hpp"

namespace zantle::ui {

QString to_qstring(std::string_view text);
std::string from_qstring(const QString& text);
QStringList to_qstring_list(const std::vector<std::string>& texts);
std::vector<std::string> from_qstring_list(const QStringList& texts);

// The UTF-8 bytes of `text` as a secret; the intermediate buffer is wiped.
brisel::SecretString to_secret(const QString& text);
// Overwrites the characters of `text` when this copy is the only holder of them, then empties it.
void wipe_qstring(QString& text);

// "image://zantle/<name>?rev=<revision>", or empty for an empty image.
QString image_source(QStringView name, const window::WindowImage& image, unsigned long long revision);

}  // namespace zantle::ui
