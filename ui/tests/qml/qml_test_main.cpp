// ui_qml_tests: Qt Quick Test over tests/qml/tst_*.qml. Each test file gets a fresh MainWindow as the
// context property `harness_window` and the window's module "Zantle".
#include <memory>

#include <QGuiApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "ui/qt/main_window.hpp"
#include "ui/qt/window_image_store.hpp"

Q_IMPORT_QML_PLUGIN(ZantlePlugin)

class QmlTestSetup : public QObject {
  Q_OBJECT

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    auto images = std::make_shared<zantle::ui::WindowImageStore>();
    engine->addImportPath(QStringLiteral("qrc:/"));
    engine->addImageProvider(QStringLiteral("zantle"), new zantle::ui::WindowImageProvider(images));
    auto* window = new zantle::ui::MainWindow(images, engine);
    engine->rootContext()->setContextProperty(QStringLiteral("harness_window"), window);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(ui_qml_tests, QmlTestSetup)

#include "qml_test_main.moc"
