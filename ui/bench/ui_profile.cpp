// zantle_ui_profile_bench: the profile page as drawn, each against a plain floor of the same size (a
// program of its own: the page's text inputs leave Qt objects that only an application kept to the
// process's end can outlive):
// - entering the page (built and drawn to its first frame) against as many plain Text and Rectangle
//   items from one component;
// - a keystroke in "Display name" (the window property, the preview, the panel, the frame) against a
//   bare TextInput's keystroke and frame;
// - 64 roster rows replaced with one changed through the window's row model against a plain model
//   reset with the same rows, both under the page's DeviceRosterRow delegates.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "bench/bench_errors.hpp"
#include "ui/qt/main_window.hpp"

Q_IMPORT_QML_PLUGIN(ZantlePlugin)

// What Qt and the font libraries keep for the life of the process once a window has drawn text (the
// same list the window's tests name).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\nleak:libfreetype\nleak:libharfbuzz\nleak:libdbus\nleak:libglib\n";
}

namespace {

using zantle::window::RosterEntry;

QGuiApplication& profile_bench_application() {
  static int argc = 1;
  static char name[] = "zantle_ui_bench";
  static char* argv[] = {name, nullptr};
  // Kept to the process's end: the input devices the key events made belong to it, and Qt's device
  // registry is gone by the time a static application would be destroyed.
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

std::vector<RosterEntry> profile_bench_roster(int generation) {
  std::vector<RosterEntry> rows;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "dev-" + std::to_string(i);
    rows.push_back(RosterEntry{id, id + " \xc2\xb7 ACTIVE", i % 2 == 0, i == 0, false});
  }
  rows[1].label = "dev-1 \xc2\xb7 ACTIVE, edition " + std::to_string(generation);
  return rows;
}

class PlainRosterModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    return zantle::ui::RowTraits<RosterEntry>::field(rows_[static_cast<std::size_t>(index.row())], role);
  }
  QHash<int, QByteArray> roleNames() const override { return zantle::ui::RowTraits<RosterEntry>::roles(); }
  void reset(std::vector<RosterEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

 private:
  std::vector<RosterEntry> rows_;
};

// A window of the content area's size, an engine with the module, and one component.
class ProfileScene {
 public:
  explicit ProfileScene(const QByteArray& qml) : component_(&engine_) {
    engine_.addImportPath(QStringLiteral("qrc:/"));
    component_.setData(qml, QUrl(QStringLiteral("file:///bench/ProfileBench.qml")));
    window_.resize(840, 760);
  }
  // Objects the items left for later deletion go while the engine that made them still exists.
  ~ProfileScene() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  bool ready() const { return component_.isReady(); }
  QQuickItem* create(const QVariantMap& properties) {
    auto* item = qobject_cast<QQuickItem*>(component_.createWithInitialProperties(properties));
    if (item) item->setParentItem(window_.contentItem());
    return item;
  }
  void frame() {
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(window_.grabWindow());
  }
  QQuickWindow& window() { return window_; }

 private:
  QQmlEngine engine_;
  QQmlComponent component_;
  QQuickWindow window_;
};

QVariantMap with_window(zantle::ui::MainWindow* win) {
  return {{QStringLiteral("win"), QVariant::fromValue(static_cast<QObject*>(win))}};
}

int count_items(QQuickItem* item) {
  int n = 1;
  for (QQuickItem* child : item->childItems()) n += count_items(child);
  return n;
}

void fill_profile(zantle::ui::MainWindow& win) {
  win.set_local_identity_id("ZZZ0-IDENTITY-0001");
  win.set_local_device_id("dev-0");
  win.set_local_device_authorized(true);
  win.set_root_key_available(true);
  win.set_roster_rows(profile_bench_roster(0));
  win.set_profile_name("Ada Placeholder");
}

const QByteArray kPageQml = "import QtQuick\nimport Zantle\nProfilePage { width: 840; height: 760 }\n";

void ui_profile_enter_page(benchmark::State& state) {
  profile_bench_application();
  zantle::ui::MainWindow win;
  fill_profile(win);
  ProfileScene scene(kPageQml);
  if (!scene.ready()) return state.SkipWithError("the profile page did not load");
  int items = 0;
  for (auto _ : state) {
    QQuickItem* page = scene.create(with_window(&win));
    if (!page) return state.SkipWithError("the profile page was not created");
    scene.frame();
    state.PauseTiming();
    items = count_items(page);
    delete page;
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["items"] = items;
}

// As many plain items as the page holds, from one component, drawn to a frame.
void ui_profile_enter_plain_items(benchmark::State& state) {
  profile_bench_application();
  zantle::ui::MainWindow win;
  fill_profile(win);
  int items = 0;
  {
    ProfileScene probe(kPageQml);
    QQuickItem* page = probe.ready() ? probe.create(with_window(&win)) : nullptr;
    if (!page) return state.SkipWithError("the profile page did not load");
    probe.frame();
    items = count_items(page);
    delete page;
  }
  QByteArray qml = "import QtQuick\nItem { width: 840; height: 760\n";
  for (int i = 0; i < items; ++i) {
    qml += (i % 2 == 0) ? QByteArray("Text { y: ") + QByteArray::number(i % 700) + "; text: \"Text " +
                              QByteArray::number(i) + "\"; textFormat: Text.PlainText }\n"
                        : QByteArray("Rectangle { y: ") + QByteArray::number(i % 700) +
                              "; width: 40; height: 10; color: \"#e0e4e9\" }\n";
  }
  qml += "}\n";
  ProfileScene scene(qml);
  if (!scene.ready()) return state.SkipWithError("the plain items did not load");
  for (auto _ : state) {
    QQuickItem* root = scene.create({});
    if (!root) return state.SkipWithError("the plain items were not created");
    scene.frame();
    state.PauseTiming();
    delete root;
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["items"] = items;
}

void profile_bench_key(QQuickWindow& window, int i) {
  const QChar c = QChar(u'a' + (i % 26));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_A + (i % 26), Qt::NoModifier, QString(c));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_A + (i % 26), Qt::NoModifier, QString(c));
  QCoreApplication::sendEvent(&window, &press);
  QCoreApplication::sendEvent(&window, &release);
}

void ui_profile_keystroke_display_name(benchmark::State& state) {
  profile_bench_application();
  zantle::ui::MainWindow win;
  fill_profile(win);
  ProfileScene scene(
      "import QtQuick\nimport Zantle\nItem { id: root; property MainWindow win; width: 840; height: 760\n"
      "  ProfilePanel { win: root.win; width: 300; height: 760 }\n"
      "  ProfilePage { objectName: \"page\"; win: root.win; x: 300; width: 540; height: 760 } }\n");
  QQuickItem* root = scene.ready() ? scene.create(with_window(&win)) : nullptr;
  if (!root) return state.SkipWithError("the profile page did not load");
  scene.frame();
  QQuickItem* input = nullptr;
  for (QObject* o : root->findChildren<QObject*>(QStringLiteral("DisplayNameField"))) {
    if (auto* field = qobject_cast<QQuickItem*>(o)) input = field->property("input").value<QQuickItem*>();
  }
  if (!input) return state.SkipWithError("no Display name input");
  input->forceActiveFocus();
  int i = 0;
  for (auto _ : state) {
    profile_bench_key(scene.window(), i++);
    scene.frame();
    if (i % 64 == 0) {
      state.PauseTiming();
      win.set_profile_name("");
      scene.frame();
      state.ResumeTiming();
    }
  }
  // Typing must have reached the window property, or the run measured nothing.
  state.counters["typed"] = static_cast<double>(win.profile_name().size());
  delete root;
}

void ui_profile_keystroke_bare_input(benchmark::State& state) {
  profile_bench_application();
  ProfileScene scene("import QtQuick\nTextInput { width: 400; height: 40; font.pixelSize: 13 }\n");
  QQuickItem* input = scene.ready() ? scene.create({}) : nullptr;
  if (!input) return state.SkipWithError("the input did not load");
  scene.frame();
  input->forceActiveFocus();
  int i = 0;
  for (auto _ : state) {
    profile_bench_key(scene.window(), i++);
    scene.frame();
    if (i % 64 == 0) {
      state.PauseTiming();
      input->setProperty("text", QString());
      scene.frame();
      state.ResumeTiming();
    }
  }
  delete input;
}

const QByteArray kRosterListQml =
    "import QtQuick\nimport Zantle\n"
    "ListView { id: list; property MainWindow win; property var rows; width: 540; height: 112; spacing: 6;\n"
    "  model: rows; delegate: DeviceRosterRow { win: list.win; width: list.width } }\n";

void ui_profile_roster_row_model_one_changed(benchmark::State& state) {
  profile_bench_application();
  zantle::ui::MainWindow win;
  fill_profile(win);
  ProfileScene scene(kRosterListQml);
  QVariantMap props = with_window(&win);
  props.insert(QStringLiteral("rows"), QVariant::fromValue(static_cast<QObject*>(win.qml_roster_rows())));
  QQuickItem* list = scene.ready() ? scene.create(props) : nullptr;
  if (!list) return state.SkipWithError("the roster list did not load");
  scene.frame();
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = profile_bench_roster(++generation);
    state.ResumeTiming();
    win.set_roster_rows(std::move(rows));
    scene.frame();
  }
  delete list;
}

void ui_profile_roster_plain_reset(benchmark::State& state) {
  profile_bench_application();
  zantle::ui::MainWindow win;
  fill_profile(win);
  PlainRosterModel model;
  model.reset(profile_bench_roster(0));
  ProfileScene scene(kRosterListQml);
  QVariantMap props = with_window(&win);
  props.insert(QStringLiteral("rows"), QVariant::fromValue(static_cast<QObject*>(&model)));
  QQuickItem* list = scene.ready() ? scene.create(props) : nullptr;
  if (!list) return state.SkipWithError("the roster list did not load");
  scene.frame();
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = profile_bench_roster(++generation);
    state.ResumeTiming();
    model.reset(std::move(rows));
    scene.frame();
  }
  delete list;
}

BENCHMARK(ui_profile_enter_page)->Name("ui_profile/enter_page")->Unit(benchmark::kMillisecond);
BENCHMARK(ui_profile_enter_plain_items)->Name("ui_profile/enter_plain_items")->Unit(benchmark::kMillisecond);
BENCHMARK(ui_profile_keystroke_display_name)->Name("ui_profile/keystroke_display_name")->Unit(benchmark::kMicrosecond);
BENCHMARK(ui_profile_keystroke_bare_input)->Name("ui_profile/keystroke_bare_input")->Unit(benchmark::kMicrosecond);
BENCHMARK(ui_profile_roster_row_model_one_changed)->Name("ui_profile/roster_row_model_one_changed")->Unit(benchmark::kMicrosecond);
BENCHMARK(ui_profile_roster_plain_reset)->Name("ui_profile/roster_plain_reset")->Unit(benchmark::kMicrosecond);

}  // namespace

// Exits 1 when a benchmark ends with an error (bench/bench_errors.hpp).
int main(int argc, char** argv) { return zantle::bench::benchmark_main(argc, argv); }
