#include "ui/qt/window_host.hpp"

#include <QCloseEvent>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>
#include <QPixmap>
#include <QQuickStyle>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQmlNetworkAccessManagerFactory>
#include <QQuickWindow>
#include <QUrl>

#include "ui/qt/consent_prompt.hpp"
#include "ui/qt/main_window.gen.hpp"
#include "ui/qt/window_image_store.hpp"

namespace zantle::ui {

namespace {

// Every request is turned into one for a scheme nobody serves, so it fails at once and nothing
// leaves the process, whatever a text or an image source names.
class RefusingAccessManager final : public QNetworkAccessManager {
 public:
  using QNetworkAccessManager::QNetworkAccessManager;

 protected:
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* data) override {
    QNetworkRequest refused(request);
    refused.setUrl(QUrl(QStringLiteral("refused:")));
    return QNetworkAccessManager::createRequest(op, refused, data);
  }
};

class RefusingAccessFactory final : public QQmlNetworkAccessManagerFactory {
 public:
  QNetworkAccessManager* create(QObject* parent) override { return new RefusingAccessManager(parent); }
};

// Sources (images and any other URL an item names) come from the module's resources or the window's
// own images; markup and scripts from the module or Qt's own installed modules. Nothing else loads.
class SourceInterceptor final : public QQmlAbstractUrlInterceptor {
 public:
  QUrl intercept(const QUrl& url, DataType type) override {
    if (url.scheme() == QLatin1String("qrc")) return url;
    if (type == UrlString) {
      if (url.scheme() == QLatin1String("image") && url.host() == QLatin1String("zantle")) return url;
      return QUrl(QStringLiteral("refused:"));
    }
    if (url.isLocalFile() && url.toLocalFile().startsWith(qt_modules_)) return url;
    return QUrl(QStringLiteral("refused:"));
  }

 private:
  const QString qt_modules_ = QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + QLatin1Char('/');
};

}  // namespace

void configure_application(QGuiApplication& app) {
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  app.setFont(font);
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Zantle/images/logo.svg")));
}

void secure_engine(QQmlApplicationEngine& engine, std::shared_ptr<WindowImageStore> images) {
  static RefusingAccessFactory factory;
  static SourceInterceptor interceptor;
  engine.setNetworkAccessManagerFactory(&factory);
  engine.addUrlInterceptor(&interceptor);
  engine.addImportPath(QStringLiteral("qrc:/"));
  engine.addImageProvider(QStringLiteral("zantle"), new WindowImageProvider(std::move(images)));
}

WindowHost::WindowHost(std::chrono::milliseconds consent_cap)
    : images_(std::make_shared<WindowImageStore>()),
      window_(std::make_shared<MainWindow>(images_)),
      consent_(std::make_shared<ConsentPrompt>(consent_cap)),
      engine_(std::make_unique<QQmlApplicationEngine>()) {
  secure_engine(*engine_, images_);
  connect(engine_.get(), &QQmlEngine::warnings, this, [this](const QList<QQmlError>& warnings) {
    for (const auto& w : warnings) errors_.push_back(w.toString().toStdString());
  });
}

WindowHost::~WindowHost() {
  // A request still waiting is answered Canceled, and later ones at once.
  consent_->window_closed();
  if (quick_window_) quick_window_->removeEventFilter(this);
  // The QML items bind to the window: they go first.
  engine_.reset();
}

bool WindowHost::load() {
  engine_->setInitialProperties({{QStringLiteral("win"), QVariant::fromValue(window_.get())},
                                 {QStringLiteral("consent"), QVariant::fromValue(consent_.get())}});
  engine_->load(QUrl(QStringLiteral("qrc:/Zantle/Main.qml")));
  const auto roots = engine_->rootObjects();
  if (roots.isEmpty()) return false;
  quick_window_ = qobject_cast<QQuickWindow*>(roots.first());
  if (!quick_window_) return false;
  quick_window_->installEventFilter(this);
  connect(quick_window_, &QWindow::activeChanged, this,
          [this] { foreground_.store(quick_window_ && quick_window_->isActive()); });
  return true;
}

bool WindowHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == quick_window_ && event->type() == QEvent::Close) {
    if (!window_->close_requested()) {
      event->ignore();
      return true;
    }
    consent_->window_closed();
  }
  return QObject::eventFilter(watched, event);
}

int WindowHost::run() {
  if (!quick_window_) return 1;
  quick_window_->show();
  int code = QGuiApplication::exec();
  quick_window_->hide();
  return code;
}

}  // namespace zantle::ui
