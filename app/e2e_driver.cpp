/*
 * Lets a test process steer and inspect the running window through a local socket whose path comes
 * from the environment. start_e2e_driver sets up logging, then listens; lines read from a
 * connection go to Driver::answer, and the string it returns is written back, so on one connection
 * replies keep the order of the commands. The JSON helpers turn Qt values into reply text and
 * command text into values, while the item helpers walk the visual tree by objectName. Connections
 * share one Driver, which holds only a reference to the window host, so the host must outlive the
 * handling of commands.
 */
#include "app/e2e_driver.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <optional>
#include <vector>

#include <QAbstractItemModel>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QKeyEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTest>

#include "brisel-tools/src/log.hpp"
#include "ui/qt/main_window.hpp"
#include "ui/qt/window_host.hpp"

namespace zantle::e2e {
namespace {

// A command line longer than this is refused (a pasted card or pairing text fits many times over).
constexpr qsizetype kDriverMaxLine = 4 * 1024 * 1024;

// Declared ahead because it and driver_model_rows call each other: a role that holds another model
// comes out as a nested array of rows.
QJsonValue driver_json_of(const QVariant& v);

// Reads column 0 of the top-level rows and makes one object per row, keyed by role name. A model
// without rows gives an empty array.
QJsonValue driver_model_rows(const QAbstractItemModel& model) {
  QJsonArray rows;
  const auto roles = model.roleNames();
  for (int r = 0; r < model.rowCount(); ++r) {
    QJsonObject row;
    const QModelIndex index = model.index(r, 0);
    for (auto it = roles.begin(); it != roles.end(); ++it) {
      row.insert(QString::fromUtf8(it.value()), driver_json_of(model.data(index, it.key())));
    }
    rows.append(row);
  }
  return rows;
}

// The order of the tests decides the form: a model becomes its rows, another QObject just its
// objectName, and an image just its size, so a 640 x 480 image gives width 640 and height 480.
// What is left takes Qt's own conversion.
QJsonValue driver_json_of(const QVariant& v) {
  if (auto* object = v.value<QObject*>()) {
    if (auto* model = qobject_cast<QAbstractItemModel*>(object)) return driver_model_rows(*model);
    return QJsonValue(object->objectName());
  }
  if (v.typeId() == QMetaType::QImage) {
    const QImage image = v.value<QImage>();
    return QJsonObject{{"width", image.width()}, {"height", image.height()}};
  }
  return QJsonValue::fromVariant(v);
}

QString driver_compact(const QJsonValue& v) {
  // A bare value is wrapped in an array to be written, then unwrapped.
  const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  // Cuts off the outer brackets: for the string hi the array text ["hi"] has 6 characters, and
  // mid(1, 4) leaves "hi" with its quotes. JSON escapes line breaks inside strings, so the result
  // stays on one line.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// Parses the text as the one element of an array, since a QJsonDocument has an array or object at
// its top. Empty text gives an array of size 0 and "1, 2" one of size 2; both are refused, as is
// malformed JSON.
std::optional<QJsonValue> driver_parse(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(("[" + text + "]").toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) return std::nullopt;
  return doc.array().at(0);
}

// Searches depth first, a parent before its children, so of several visible items with the same
// name the first one met wins. A hidden child is skipped with all that lies below it.
QQuickItem* driver_find_item(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems()) {
    if (!child->isVisible()) continue;
    if (auto* found = driver_find_item(child, name)) return found;
  }
  return nullptr;
}

// Visits items in the same order as driver_find_item. An item without a name is left out, but its
// children are still visited; a name used twice is listed twice.
void driver_list_items(QQuickItem* root, QJsonArray& out) {
  if (!root || !root->isVisible()) return;
  if (!root->objectName().isEmpty()) out.append(root->objectName());
  for (QQuickItem* child : root->childItems()) driver_list_items(child, out);
}

class Driver {
 public:
  explicit Driver(zantle::ui::WindowHost& host) : host_(host) {}

  // Splits at the first space only, so the argument keeps its own spaces, as JSON text and paths
  // need: set draft "a b" gives the word set and the rest draft "a b". Failures come back as error
  // text for the test to read.
  QString answer(const QString& line) {
    const qsizetype space = line.indexOf(' ');
    const QString word = space < 0 ? line : line.left(space);
    const QString rest = space < 0 ? QString() : line.mid(space + 1);
    QObject& window = host_.window();
    QQuickWindow* quick = host_.quick_window();
    if (word == "get") {
      const QMetaObject* meta = window.metaObject();
      const int index = meta->indexOfProperty(rest.toUtf8().constData());
      if (index < 0) return "error no property " + rest;
      return "ok " + driver_compact(driver_json_of(meta->property(index).read(&window)));
    }
    if (word == "set") {
      // What a field's edit does to the window's property (a field writes its text there).
      const qsizetype s = rest.indexOf(' ');
      const QString name = s < 0 ? rest : rest.left(s);
      const QMetaObject* meta = window.metaObject();
      const int index = meta->indexOfProperty(name.toUtf8().constData());
      if (index < 0) return "error no property " + name;
      QMetaProperty property = meta->property(index);
      if (!property.isWritable()) return "error property " + name + " is read-only";
      // Without a space after the name the value text is empty and does not parse, so clearing a
      // text property takes an explicit "".
      auto value = driver_parse(s < 0 ? QString() : rest.mid(s + 1));
      if (!value) return "error set needs a JSON value";
      QVariant v = value->toVariant();
      // The JSON value is first brought to the property's declared type; one that cannot be
      // converted never reaches the setter.
      if (!v.convert(property.metaType()) || !property.write(&window, v)) return "error property " + name + " not set";
      return "ok null";
    }
    if (word == "call") return call(window, rest);
    if (word == "click" || word == "type" || word == "key") {
      const qsizetype s = rest.indexOf(' ');
      const QString name = s < 0 ? rest : rest.left(s);
      // The dash means the focused item for type and key only; for click it is looked up like an
      // ordinary objectName.
      const bool focused = name == QStringLiteral("-") && word != "click";
      QQuickItem* item = focused ? quick->activeFocusItem() : driver_find_item(quick->contentItem(), name);
      if (!item) return focused ? QString("error no item has the focus") : "error no visible item " + name;
      if (word == "click") {
        // A click on a disabled control does nothing; saying so spares a test its wait.
        if (!item->isEnabled()) return "error item " + name + " is disabled";
        // A click on a window brings it to the front, as a window manager would.
        quick->requestActivate();
        // Through the window system's input path, as a mouse's events come: an event sent straight
        // to the window reaches no mouse area here.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        // The item's centre has been mapped to scene coordinates: an unscaled 80 x 20 item with
        // its top left corner at (100, 50) is clicked at (140, 60).
        QTest::mouseClick(quick, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return "ok null";
      }
      // The key events below go to the window, which passes them to its focused item, so a named
      // item has to take the focus first.
      if (!focused) item->forceActiveFocus(Qt::OtherFocusReason);
      if (word == "type") {
        auto text = driver_parse(s < 0 ? QString() : rest.mid(s + 1));
        if (!text || !text->isString()) return "error type needs a JSON string";
        for (const QChar c : text->toString()) {
          // The key code is 0 and the character travels as the event's text, which is what a text
          // field inserts. sendEvent returns after delivery, so the reply leaves once the handlers
          // have run.
          QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
          QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
          QGuiApplication::sendEvent(quick, &press);
          QGuiApplication::sendEvent(quick, &release);
        }
        return "ok null";
      }
      const QStringList numbers = (s < 0 ? QString() : rest.mid(s + 1)).split(' ', Qt::SkipEmptyParts);
      // The flag first holds whether the count fits and then whether the conversion worked, so an
      // empty list is refused before numbers[0] is touched. Numbers are decimal: Qt::Key_Return is
      // written 16777220.
      bool number = numbers.size() == 1 || numbers.size() == 2;
      const int key = number ? numbers[0].toInt(&number) : 0;
      if (!number) return "error key needs a Qt key number and at most its modifier bits";
      if (numbers.size() == 2) {
        const uint modifiers = numbers[1].toUInt(&number);
        // Bits outside Qt's modifier mask are refused: 67108864 (Qt::ControlModifier) passes, 1
        // does not.
        if (!number || (modifiers & ~uint(Qt::KeyboardModifierMask)) != 0) return "error key needs Qt modifier bits";
        // Two numbers take this path even when the modifiers are 0; a lone key number is sent
        // straight to the window below.
        QTest::keyClick(quick, static_cast<Qt::Key>(key), Qt::KeyboardModifiers::fromInt(static_cast<int>(modifiers)));
        return "ok null";
      }
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
      QGuiApplication::sendEvent(quick, &press);
      QGuiApplication::sendEvent(quick, &release);
      return "ok null";
    }
    if (word == "activate") {
      quick->requestActivate();
      return "ok null";
    }
    if (word == "active") return QString("ok ") + (quick->isActive() ? "true" : "false");
    if (word == "items") {
      QJsonArray names;
      driver_list_items(quick->contentItem(), names);
      return "ok " + driver_compact(names);
    }
    if (word == "clipboard") return "ok " + driver_compact(QJsonValue(QGuiApplication::clipboard()->text()));
    if (word == "set-clipboard") {
      auto text = driver_parse(rest);
      if (!text || !text->isString()) return "error set-clipboard needs a JSON string";
      QGuiApplication::clipboard()->setText(text->toString());
      return "ok null";
    }
    if (word == "shot") {
      if (rest.isEmpty()) return "error shot needs a path";
      const QImage image = quick->grabWindow();
      // The format is given outright, so the path's extension does not matter.
      if (image.isNull() || !image.save(rest, "PNG")) return "error the window could not be saved to " + rest;
      return "ok null";
    }
    if (word == "quit") {
      quick->close();
      return "ok null";
    }
    return "error unknown command " + word;
  }

 private:
  QString call(QObject& window, const QString& rest) {
    const qsizetype s = rest.indexOf(' ');
    const QString name = s < 0 ? rest : rest.left(s);
    // Left-out arguments count as an empty array, so a callback without parameters can be called
    // by its name alone.
    auto parsed = driver_parse(s < 0 ? QStringLiteral("[]") : rest.mid(s + 1));
    if (!parsed || !parsed->isArray()) return "error call needs a JSON array of arguments";
    const QJsonArray args = parsed->toArray();
    const QMetaObject* meta = window.metaObject();
    // Starting at methodOffset leaves out methods inherited from base classes. The first method of
    // that name decides: a differing parameter count is reported at once.
    for (int m = meta->methodOffset(); m < meta->methodCount(); ++m) {
      const QMetaMethod method = meta->method(m);
      // Signals and slots have method types of their own, so only plain invokable methods match.
      if (method.methodType() != QMetaMethod::Method || QString::fromUtf8(method.name()) != name) continue;
      if (method.parameterCount() != args.size()) return "error " + name + " takes " + QString::number(method.parameterCount());
      // Up to four arguments: the window's callbacks take at most four.
      std::vector<QVariant> values;
      for (int i = 0; i < args.size(); ++i) {
        QVariant v = args.at(i).toVariant();
        // invoke checks arguments by type name and reads them through raw pointers, so each value
        // must already have the parameter's exact type.
        if (!v.convert(method.parameterMetaType(i))) return "error argument " + QString::number(i) + " of " + name;
        values.push_back(std::move(v));
      }
      // Arguments point into values, which must stay unchanged until invoke returns; the direct
      // connection runs the callback inside that call. A position past the end yields an empty
      // argument, which ends the list.
      auto arg = [&](int i) {
        return i < static_cast<int>(values.size())
                   ? QGenericArgument(values[i].typeName(), values[i].constData())
                   : QGenericArgument();
      };
      if (values.size() > 4) return "error " + name + " takes more than four arguments";
      // No return value is requested, so the answer is null whatever the callback returns.
      if (!method.invoke(&window, Qt::DirectConnection, arg(0), arg(1), arg(2), arg(3))) return "error " + name + " failed";
      return "ok null";
    }
    return "error no callback " + name;
  }

  zantle::ui::WindowHost& host_;
};

// ZANTLE_E2E_LOG_LEVEL (error, warn, info, debug, trace): the program's log level for a test
// run, each line stamped with the wall-clock time so it lines up with the nodes' logs. A level
// followed by ":" and a target prefix ("debug:zantle::") holds every other target at info, so the
// program's own hand-offs can be followed without its node's debug lines slowing it.
void driver_configure_logging() {
  const char* level = std::getenv(kDriverLogLevelSetting);
  if (level == nullptr || *level == '\0') return;
  std::string_view name(level);
  std::string prefix;
  // Only the first colon separates: "debug:zantle::" gives the name debug and the prefix zantle::.
  // The prefix is copied out before name is shortened.
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    prefix = std::string(name.substr(colon + 1));
    name = name.substr(0, colon);
  }
  brisel::LogLevel chosen = brisel::LogLevel::Info;
  if (name == "error") chosen = brisel::LogLevel::Error;
  else if (name == "warn") chosen = brisel::LogLevel::Warn;
  else if (name == "info") chosen = brisel::LogLevel::Info;
  else if (name == "debug") chosen = brisel::LogLevel::Debug;
  else if (name == "trace") chosen = brisel::LogLevel::Trace;
  else {
    std::fprintf(stderr, "%s: unknown level %s; the program logs at info\n", kDriverLogLevelSetting, level);
  }
  brisel::set_max_log_level(chosen);
  if (!prefix.empty()) {
    // The filter outlives this function, so it holds its own copies of the prefix and level.
    brisel::set_log_filter([prefix, chosen](brisel::LogLevel l, std::string_view target) {
      return l <= (target.starts_with(prefix) ? chosen : brisel::LogLevel::Info);
    });
  }
  // A mutex cannot be copied, so the sink holds it through a shared pointer and its copies use the
  // same lock. It keeps lines from different threads from mixing.
  auto lock = std::make_shared<std::mutex>();
  brisel::set_log_sink([lock](const brisel::LogEvent& e) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::lock_guard guard(*lock);
    // Microseconds are split into seconds and a six-digit rest: 1500000250 prints as 1500.000250.
    // The lengths are passed along because string views need not end in a null character.
    std::fprintf(stderr, "%lld.%06lld %.*s %.*s %.*s\n", static_cast<long long>(now / 1000000),
                 static_cast<long long>(now % 1000000), static_cast<int>(brisel::log_level_name(e.level).size()),
                 brisel::log_level_name(e.level).data(), static_cast<int>(e.target.size()), e.target.data(),
                 static_cast<int>(e.message.size()), e.message.data());
    std::fflush(stderr);
  });
}

}  // namespace

bool start_e2e_driver(QGuiApplication& application, zantle::ui::WindowHost& host) {
  const char* path = std::getenv(kDriverSetting);
  // An absent or empty setting counts as success, so the caller's start-up goes on without a
  // driver; false is kept for a socket that cannot be opened.
  if (path == nullptr || *path == '\0') return true;
  driver_configure_logging();
  auto* server = new QLocalServer(&application);
  // A socket file left by a run that ended abruptly would make listen fail, so it is removed
  // first.
  QLocalServer::removeServer(QString::fromUtf8(path));
  if (!server->listen(QString::fromUtf8(path))) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", kDriverSetting, path, server->errorString().toUtf8().constData());
    return false;
  }
  auto driver = std::make_shared<Driver>(host);
  QObject::connect(server, &QLocalServer::newConnection, server, [server, driver] {
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, driver] {
        // One readyRead may bring several lines or part of one; an unfinished line stays buffered
        // until its newline arrives.
        while (socket->canReadLine()) {
          QByteArray line = socket->readLine(kDriverMaxLine);
          if (line.endsWith('\n')) line.chop(1);
          const QString reply = driver->answer(QString::fromUtf8(line));
          socket->write(reply.toUtf8() + "\n");
        }
        // What remains here has no newline yet. Past 4194304 bytes the sender is told and cut off,
        // so that an endless line cannot keep filling the buffer.
        if (socket->bytesAvailable() > kDriverMaxLine) {
          socket->write("error line too long\n");
          socket->disconnectFromServer();
        }
      });
    }
  });
  return true;
}

}  // namespace zantle::e2e
