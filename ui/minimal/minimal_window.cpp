/*
 * Builds a small QML window from markup held in the program and passes strings in and out of it by
 * property name. create() loads the markup and keeps its root object; after that each setter
 * changes a root property and the bindings in the markup update the text. Before create() has
 * succeeded, setters do nothing and getters return an empty string.
 */
#include "ui/minimal/minimal_window.hpp"

#include <QByteArray>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QString>
#include <QUrl>
#include <QVariant>

namespace zantle::ui {
namespace {

constexpr const char* kMarkup = R"(import QtQuick
import QtQuick.Window

Window {
    id: root
    width: 640
    height: 360
    visible: true
    title: "Zantle"
    property string statusText: ""
    property string networkStatus: "connecting"
    property string identityId: ""
    property string deviceId: ""

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10
        Text { text: "Zantle"; font.pixelSize: 22; font.bold: true }
        Text { text: "Network: " + root.networkStatus }
        Text { width: parent.width; wrapMode: Text.Wrap; text: root.statusText }
        Text {
            width: parent.width
            wrapMode: Text.WrapAnywhere
            text: "Zantle ID: " + (root.identityId.length > 0 ? root.identityId : "none yet")
        }
        Text {
            width: parent.width
            wrapMode: Text.WrapAnywhere
            text: "Device ID: " + (root.deviceId.length > 0 ? root.deviceId : "none yet")
        }
    }
}
)";

}  // namespace

// Defined here because the header only declares QQmlApplicationEngine, and unique_ptr needs the
// full type to delete it.
MinimalWindow::MinimalWindow() = default;
MinimalWindow::~MinimalWindow() = default;

brisel::Result<void, std::string> MinimalWindow::create() {
  engine_ = std::make_unique<QQmlApplicationEngine>();
  QString warnings;
  QObject::connect(engine_.get(), &QQmlApplicationEngine::warnings, engine_.get(), [&warnings](const QList<QQmlError>& list) {
    for (const auto& w : list) warnings += w.toString() + QStringLiteral("\n");
  });
  engine_->loadData(QByteArray(kMarkup), QUrl(QStringLiteral("qrc:/zantle/minimal.qml")));
  const auto roots = engine_->rootObjects();
  if (roots.isEmpty()) {
    const std::string text = warnings.trimmed().toStdString();
    return brisel::Err(text.empty() ? std::string("The window could not be created.") : text);
  }
  // Borrowed: the engine owns its root objects and deletes them with itself.
  root_ = roots.first();
  return {};
}

// The name must be spelled as in the markup: setProperty on an undeclared name adds a dynamic
// property that no binding reads, so the text on screen would stay as it was, with no error here.
void MinimalWindow::set(const char* name, const std::string& value) {
  if (root_) root_->setProperty(name, QString::fromStdString(value));
}
std::string MinimalWindow::get(const char* name) const {
  return root_ ? root_->property(name).toString().toStdString() : std::string();
}

void MinimalWindow::set_status_text(std::string value) { set("statusText", value); }
void MinimalWindow::set_network_status(std::string value) { set("networkStatus", value); }
void MinimalWindow::set_identity_id(std::string value) { set("identityId", value); }
void MinimalWindow::set_device_id(std::string value) { set("deviceId", value); }
std::string MinimalWindow::status_text() const { return get("statusText"); }
std::string MinimalWindow::network_status() const { return get("networkStatus"); }

}  // namespace zantle::ui
