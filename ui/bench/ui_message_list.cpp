// The conversation's message list and the chat list as the window draws them (offscreen, software
// backend): MessageBubbleRow delegates over 10,000 rows of the window's RowListModel against the same
// view over a plain list model that resets on every change. Measured: one row appended plus the frame
// that shows it, paging through 100 screens (a frame each), and rebuilding 1,000 unchanged chat rows up
// to the list's layout (the counter `recreated` says how many row delegates were made anew).
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QByteArray>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "ui/qt/main_window.hpp"
#include "ui/qt/window_image_store.hpp"

namespace {

using zantle::window::ChatEntry;
using zantle::window::MessageEntry;

// Fills a model, loads a scene over it and then repeats a change inside the timed loop, with each
// row-model benchmark paired with a plain one doing the same work. The scene's constructor already
// draws a frame, so the first delegates are made before timing starts. It keeps only a plain
// pointer to the model, so benchmarks declare the model first and it is destroyed last. A scene
// must pass ok() before its other methods are called, since they dereference the window or the
// list.
constexpr int kMessageRows = 10000;
constexpr int kChatRows = 1000;
constexpr int kScreens = 100;

QGuiApplication& message_bench_application() {
  // Qt keeps references to argc and argv for the application's whole life, so these are static
  // rather than locals.
  static int argc = 1;
  static char name[] = "zantle_ui_bench";
  static char* argv[] = {name, nullptr};
  // Another benchmark of this program may have made the application already.
  if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *existing;
  static std::unique_ptr<QGuiApplication> app = [] {
    // Set before the application is constructed, because Qt picks the platform plugin in that
    // constructor.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    return std::make_unique<QGuiApplication>(argc, argv);
  }();
  return *app;
}

std::vector<MessageEntry> bench_message_rows(int count) {
  std::vector<MessageEntry> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // A row depends only on its number, so two builds agree on every row they share: 10,001 rows
    // differ from 10,000 only by the last, "message-10000". The space after \xb7 also ends the hex
    // escape, which would otherwise take in the "de" of "delivered".
    rows.push_back(MessageEntry{"", "message-" + std::to_string(i),
                                "A message of ordinary length, number " + std::to_string(i),
                                std::to_string(1700000000 + i) + " \xc2\xb7 delivered", true, false, i % 2 == 0});
  }
  return rows;
}

std::vector<ChatEntry> bench_chat_rows(int count) {
  std::vector<ChatEntry> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    rows.push_back(ChatEntry{.title = "Contact " + std::to_string(i), .subtitle = "Brisel \xc2\xb7 encrypted",
                             .group_id = "", .contact_id = i, .ready = true});
  }
  return rows;
}

// The baseline: the same roles, reset whole on every change.
template <class R>
class ResettingListModel final : public QAbstractListModel {
 public:
  // A valid parent means a row, and rows of a flat list have no children.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // An index can outlive a shrink: row 10,000 is valid in a list of 10,001 rows and gets an
    // empty value once the list is back to 10,000.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    return zantle::ui::RowTraits<R>::field(rows_[static_cast<std::size_t>(index.row())], role);
  }
  QHash<int, QByteArray> roleNames() const override { return zantle::ui::RowTraits<R>::roles(); }
  void reset(std::vector<R> rows) {
    // The rows may change only between these two calls. Views then drop what they knew of the
    // model, so delegates are made anew even when the new rows equal the old.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

 private:
  std::vector<R> rows_;
};

// One offscreen window holding a list view of the given delegate over `model`.
class MessageBenchScene {
 public:
  MessageBenchScene(QAbstractItemModel* model, const char* delegate, bool rich) {
    engine_.addImportPath(QStringLiteral("qrc:/"));
    window_ = std::make_unique<zantle::ui::MainWindow>(images_, nullptr);
    window_->set_rich_ready(rich);
    // Both context properties must be set before create(), which evaluates the bindings that name
    // them. The context doesn't own either object.
    engine_.rootContext()->setContextProperty(QStringLiteral("bench_window"), window_.get());
    engine_.rootContext()->setContextProperty(QStringLiteral("bench_model"), model);
    // The delegate's type name is pasted into the source, and its window property is bound to
    // bench_window. The alias lets C++ reach the inner list through property("list").
    const QByteArray source = QByteArray("import QtQuick\nimport Zantle\nWindow {\n width: 800; height: 600\n"
                                         " property alias list: view\n"
                                         " ListView { id: view; anchors.fill: parent; model: bench_model\n"
                                         "  delegate: ") + delegate + " { win: bench_window } }\n}\n";
    QQmlComponent component(&engine_);
    component.setData(source, QUrl(QStringLiteral("file:///bench/MessageListBench.qml")));
    quick_.reset(qobject_cast<QQuickWindow*>(component.create()));
    // On failure list_ stays null and no frame is drawn, so ok() returns false and the benchmark
    // is skipped with an error.
    if (!quick_) {
      for (const auto& e : component.errors()) qWarning("%s", qPrintable(e.toString()));
      return;
    }
    quick_->show();
    list_ = quick_->property("list").value<QQuickItem*>();
    frame();
  }
  bool ok() const { return quick_ && list_; }
  // Grabbing renders synchronously, pending layout included, so the frame is complete on return
  // without running an event loop. The image is discarded.
  void frame() { (void)quick_->grabWindow(); }
  // The list's pending layout done now (rows made or kept), without drawing a frame.
  void lay_out() { QMetaObject::invokeMethod(list_, "forceLayout"); }
  QQuickItem* list() const { return list_; }
  // These are the content item's children at this moment. Later layouts may delete them, so a kept
  // set is good for comparing addresses, not for dereferencing.
  std::set<QQuickItem*> delegates() const {
    const auto kids = list_->property("contentItem").value<QQuickItem*>()->childItems();
    return {kids.begin(), kids.end()};
  }

 private:
  // The application exists before the engine is made.
  QGuiApplication& application_ = message_bench_application();
  QQmlEngine engine_;
  std::shared_ptr<zantle::ui::WindowImageStore> images_ = std::make_shared<zantle::ui::WindowImageStore>();
  std::unique_ptr<zantle::ui::MainWindow> window_;
  // Members are destroyed in reverse order: the QML window and its delegates go first, then the
  // MainWindow they are bound to, then the engine.
  std::unique_ptr<QQuickWindow> quick_;
  QQuickItem* list_ = nullptr;
};

void message_list_append_row_model(benchmark::State& state) {
  zantle::ui::RowListModel<MessageEntry> model;
  model.replace_all(bench_message_rows(kMessageRows));
  MessageBenchScene scene(&model, "MessageBubbleRow", true);
  if (!scene.ok()) return state.SkipWithError("scene did not load");
  bool longer = false;
  for (auto _ : state) {
    state.PauseTiming();
    // The length alternates, so iterations go to 10,001 rows, back to 10,000, and so on. The list
    // doesn't grow with the iteration count, and every second change removes the last row.
    longer = !longer;
    auto rows = bench_message_rows(kMessageRows + (longer ? 1 : 0));
    state.ResumeTiming();
    model.replace_all(std::move(rows));
    scene.frame();
  }
}

void message_list_append_plain_model(benchmark::State& state) {
  ResettingListModel<MessageEntry> model;
  model.reset(bench_message_rows(kMessageRows));
  MessageBenchScene scene(&model, "MessageBubbleRow", true);
  if (!scene.ok()) return state.SkipWithError("scene did not load");
  bool longer = false;
  for (auto _ : state) {
    state.PauseTiming();
    longer = !longer;
    auto rows = bench_message_rows(kMessageRows + (longer ? 1 : 0));
    state.ResumeTiming();
    // The new rows were built while timing was paused, but freeing the old ones happens inside
    // this call and is timed.
    model.reset(std::move(rows));
    scene.frame();
  }
}

template <class Model>
void page_through(benchmark::State& state, Model& model) {
  MessageBenchScene scene(&model, "MessageBubbleRow", true);
  if (!scene.ok()) return state.SkipWithError("scene did not load");
  for (auto _ : state) {
    for (int screen = 1; screen <= kScreens; ++screen) {
      // One step is the window's height of 600 set in the scene's QML, so contentY runs from 600
      // to 60,000. Change both together.
      scene.list()->setProperty("contentY", screen * 600.0);
      scene.frame();
    }
    state.PauseTiming();
    // Returning to the top and drawing it untimed gives every iteration the same start, and is why
    // the loop begins at screen 1.
    scene.list()->setProperty("contentY", 0.0);
    scene.frame();
    state.ResumeTiming();
  }
}

void message_list_paging_row_model(benchmark::State& state) {
  zantle::ui::RowListModel<MessageEntry> model;
  model.replace_all(bench_message_rows(kMessageRows));
  page_through(state, model);
}

void message_list_paging_plain_model(benchmark::State& state) {
  ResettingListModel<MessageEntry> model;
  model.reset(bench_message_rows(kMessageRows));
  page_through(state, model);
}

void chat_list_unchanged_rebuild_row_model(benchmark::State& state) {
  zantle::ui::RowListModel<ChatEntry> model;
  model.replace_all(bench_chat_rows(kChatRows));
  MessageBenchScene scene(&model, "ConversationRow", false);
  if (!scene.ok()) return state.SkipWithError("scene did not load");
  // Relies on the frame drawn by the constructor; without it the list might have no delegates yet
  // to compare with.
  const auto before = scene.delegates();
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = bench_chat_rows(kChatRows);
    state.ResumeTiming();
    model.replace_all(std::move(rows));
    scene.lay_out();
  }
  const auto after = scene.delegates();
  int recreated = 0;
  // Counts items present now that weren't there before the first iteration, so it's a total over
  // the run, not per iteration. If every delegate was kept, it is 0.
  for (QQuickItem* item : after) recreated += before.count(item) == 0 ? 1 : 0;
  state.counters["recreated"] = recreated;
}

void chat_list_unchanged_rebuild_plain_model(benchmark::State& state) {
  ResettingListModel<ChatEntry> model;
  model.reset(bench_chat_rows(kChatRows));
  MessageBenchScene scene(&model, "ConversationRow", false);
  if (!scene.ok()) return state.SkipWithError("scene did not load");
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = bench_chat_rows(kChatRows);
    state.ResumeTiming();
    model.reset(std::move(rows));
    // Forces the layout the reset left pending, so remaking the delegates falls inside the timed
    // part.
    scene.lay_out();
  }
}

BENCHMARK(message_list_append_row_model)->Unit(benchmark::kMillisecond);
BENCHMARK(message_list_append_plain_model)->Unit(benchmark::kMillisecond);
BENCHMARK(message_list_paging_row_model)->Unit(benchmark::kMillisecond);
BENCHMARK(message_list_paging_plain_model)->Unit(benchmark::kMillisecond);
BENCHMARK(chat_list_unchanged_rebuild_row_model)->Unit(benchmark::kMillisecond);
BENCHMARK(chat_list_unchanged_rebuild_plain_model)->Unit(benchmark::kMillisecond);

}  // namespace
