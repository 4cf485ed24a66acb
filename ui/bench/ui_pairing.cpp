// zantle_ui_pairing_bench: one pairing QR frame of the largest size (696 bytes) shown by the pairing
// dialog of the real window, from its text to a drawn frame (the code made, its SVG document, the
// window's image drawn smooth at the box's pixels, the window grabbed), against making the code alone
// with the same encoder. The shown frame is read back once with the zxing reader, so the run measures
// a code that is really on screen.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_errors.hpp"
#include "platform/src/qr_encoder.hpp"
#include "platform/src/qr_reader.hpp"
#include "src/pairing_transfer/pairing_frames.hpp"
#include "ui/controller/pairing_qr_image.hpp"

// Qt after the backend headers, whose field names meet Qt's keyword macros (slots).
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "ui/qt/main_window.hpp"
#include "ui/qt/window_host.hpp"

Q_IMPORT_QML_PLUGIN(ZantlePlugin)

// What Qt and the font libraries keep for the life of the process once a window has drawn text.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\nleak:libfreetype\nleak:libharfbuzz\nleak:libdbus\nleak:libglib\n";
}

namespace {

QGuiApplication& pairing_bench_application() {
  static int argc = 1;
  static char name[] = "zantle_ui_pairing_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    auto* made = new QGuiApplication(argc, argv);
    zantle::ui::configure_application(*made);
    return made;
  }();
  return *app;
}

// Two different frames of the largest size, shown in turn (an equal image would not be drawn again).
std::vector<std::string> largest_frames() {
  // Enough frames for four-digit frame numbers and counts: the longest frames there are.
  std::string payload;
  for (std::size_t i = 0; payload.size() < 700000; ++i) payload.push_back(static_cast<char>('a' + (i * 7) % 26));
  auto frames = zantle::pairing_qr_frames(payload);
  std::vector<std::string> out;
  if (!frames) return out;
  for (const auto& f : *frames) {
    if (f.size() == 696 && out.size() < 2) out.push_back(f);
  }
  return out;
}

QQuickItem* find_named(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = find_named(child, name)) return found;
  }
  return nullptr;
}

// Whether the dialog's image shows `text` as the reader sees it.
bool shown_code_reads_as(zantle::ui::WindowHost& host, const std::string& text) {
  QQuickItem* image = find_named(host.quick_window()->contentItem(), QStringLiteral("PairingQrImage"));
  if (!image) return false;
  const QRectF box = image->mapRectToScene(QRectF(0, 0, image->width(), image->height()));
  const QImage code = host.quick_window()->grabWindow().copy(box.toRect()).convertToFormat(QImage::Format_Grayscale8);
  zantle::platform::GrayImage gray;
  const int border = 16;
  gray.width = static_cast<std::uint32_t>(code.width() * 2 + 2 * border);
  gray.height = static_cast<std::uint32_t>(code.height() * 2 + 2 * border);
  gray.pixels.assign(std::size_t{gray.width} * gray.height, 255);
  for (int y = 0; y < code.height() * 2; ++y) {
    const uchar* line = code.constScanLine(y / 2);
    for (int x = 0; x < code.width() * 2; ++x)
      gray.pixels[std::size_t(y + border) * gray.width + std::size_t(x + border)] = line[x / 2];
  }
  auto codes = zantle::platform::make_qr_reader()->read(gray);
  return codes.size() == 1 && codes[0] && std::string(codes[0]->begin(), codes[0]->end()) == text;
}

void ui_pairing_frame_shown(benchmark::State& state) {
  pairing_bench_application();
  const auto frames = largest_frames();
  if (frames.size() != 2) return state.SkipWithError("no two frames of 696 bytes");
  zantle::ui::WindowHost host;
  if (!host.load()) return state.SkipWithError("the window did not load");
  zantle::ui::MainWindow& win = host.window();
  win.set_pairing_dialog_open(true);
  host.quick_window()->show();
  QCoreApplication::processEvents();
  benchmark::DoNotOptimize(host.quick_window()->grabWindow());
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = frames[i++ % 2];
    auto image = zantle::ui::render_pairing_qr(text);
    if (!image) return state.SkipWithError("the frame was not rendered");
    win.set_pairing_qr_text(text);
    win.set_pairing_qr_image(std::move(*image));
    QCoreApplication::processEvents();
    benchmark::DoNotOptimize(host.quick_window()->grabWindow());
  }
  // The last frame shown is on screen, readable.
  state.counters["read_back"] = shown_code_reads_as(host, frames[(i + 1) % 2]) ? 1 : 0;
  if (state.counters["read_back"] == 0) state.SkipWithError("the shown code does not read back");
  win.set_pairing_dialog_open(false);
  QCoreApplication::processEvents();
}

void ui_pairing_encode_alone(benchmark::State& state) {
  const auto frames = largest_frames();
  if (frames.size() != 2) return state.SkipWithError("no two frames of 696 bytes");
  std::size_t i = 0;
  for (auto _ : state) {
    auto matrix = zantle::platform::encode_qr(frames[i++ % 2]);
    if (!matrix) return state.SkipWithError("the frame was not encoded");
    benchmark::DoNotOptimize(matrix->dark.data());
  }
}

}  // namespace

BENCHMARK(ui_pairing_frame_shown)->Name("ui_pairing/frame_shown")->Unit(benchmark::kMillisecond);
BENCHMARK(ui_pairing_encode_alone)->Name("ui_pairing/encode_alone")->Unit(benchmark::kMillisecond);

// Exits 1 when a benchmark ends with an error (bench/bench_errors.hpp).
int main(int argc, char** argv) { return zantle::bench::benchmark_main(argc, argv); }
