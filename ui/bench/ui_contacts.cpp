// The contact list of 5,000 contacts when the controller rebuilds it with one contact changed: the
// window's row model (which finds the one changed row) against a plain list model reset with the
// same rows, each drawn into a frame by the same ContactRow delegates in a real ListView. The new list
// is built outside the timing (the controller's cost, the same on both sides). The row model must
// keep every delegate; a delegate made anew is reported as an error.
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "ui/qt/main_window.hpp"

Q_IMPORT_QML_PLUGIN(ZantlePlugin)

// What Qt and the font libraries keep for the life of the process once a window has drawn text (the
// same list the window's tests name).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\nleak:libfreetype\nleak:libharfbuzz\nleak:libdbus\nleak:libglib\n";
}

namespace {

using zantle::window::ContactEntry;

constexpr int kContacts = 5000;

std::vector<ContactEntry> build_contacts(int generation) {
  std::vector<ContactEntry> rows;
  rows.reserve(kContacts);
  for (int i = 0; i < kContacts; ++i) {
    rows.push_back(ContactEntry{.id = i,
                                .name = "Contact " + std::to_string(i),
                                .phone = i % 3 == 0 ? "+1 555 " + std::to_string(1000 + i) : "",
                                .email = "person" + std::to_string(i) + "@example.invalid",
                                .address = "ZZZ0:" + std::to_string(i),
                                .safety_number = "11111 22222 33333",
                                .session_active = false,
                                .verified = i % 2 == 0});
  }
  // The one change: the third contact's name, in view.
  rows[2].name = "Contact 2, edition " + std::to_string(generation);
  return rows;
}

class PlainContactModel final : public QAbstractListModel {
 public:
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    return zantle::ui::RowTraits<ContactEntry>::field(rows_[static_cast<std::size_t>(index.row())], role);
  }
  QHash<int, QByteArray> roleNames() const override { return zantle::ui::RowTraits<ContactEntry>::roles(); }
  void reset(std::vector<ContactEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

 private:
  std::vector<ContactEntry> rows_;
};

QGuiApplication& application() {
  static int argc = 1;
  static char name[] = "zantle_ui_bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  static QGuiApplication app(argc, argv);
  return app;
}

// A list of ContactRows over `model` in a window of its own, the panel's size.
class ListScene {
 public:
  ListScene(zantle::ui::MainWindow* win, QObject* model) {
    engine_.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine_);
    component.setData(
        "import QtQuick\nimport Zantle\n"
        "ListView { id: list; property MainWindow win; property var rows; width: 272; height: 700; model: rows\n"
        "  delegate: ContactRow { win: list.win; width: list.width } }\n",
        QUrl(QStringLiteral("file:///bench/ContactsBench.qml")));
    list_ = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{QStringLiteral("win"), QVariant::fromValue(static_cast<QObject*>(win))},
         {QStringLiteral("rows"), QVariant::fromValue(model)}}));
    window_.resize(272, 700);
    if (list_) list_->setParentItem(window_.contentItem());
    frame();
  }
  ~ListScene() { delete list_; }
  bool loaded() const { return list_ != nullptr; }
  void frame() {
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(window_.grabWindow());
  }
  // The delegates the list holds now.
  std::set<QObject*> delegates() const {
    std::set<QObject*> out;
    auto* content = list_->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* child : content->childItems())
      if (child->objectName() == QLatin1String("ContactRow")) out.insert(child);
    return out;
  }

 private:
  QQmlEngine engine_;
  QQuickWindow window_;
  QQuickItem* list_ = nullptr;
};

void ui_contacts_row_model_one_changed(benchmark::State& state) {
  application();
  zantle::ui::MainWindow win;
  win.set_contact_rows(build_contacts(0));
  ListScene scene(&win, win.qml_contact_rows());
  if (!scene.loaded()) return state.SkipWithError("the contact list did not load");
  const auto before = scene.delegates();
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = build_contacts(++generation);
    state.ResumeTiming();
    win.set_contact_rows(std::move(rows));
    scene.frame();
  }
  if (scene.delegates() != before) state.SkipWithError("a delegate was made anew");
}

void ui_contacts_plain_model_reset(benchmark::State& state) {
  application();
  zantle::ui::MainWindow win;
  PlainContactModel model;
  model.reset(build_contacts(0));
  ListScene scene(&win, &model);
  if (!scene.loaded()) return state.SkipWithError("the contact list did not load");
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = build_contacts(++generation);
    state.ResumeTiming();
    model.reset(std::move(rows));
    scene.frame();
  }
}

BENCHMARK(ui_contacts_row_model_one_changed)->Name("ui_contacts/row_model_one_changed")->Unit(benchmark::kMillisecond);
BENCHMARK(ui_contacts_plain_model_reset)->Name("ui_contacts/plain_model_reset")->Unit(benchmark::kMillisecond);

}  // namespace
