// The pairing dialog in the real window: a frame's code, drawn by qrencode and shown by the dialog
// at 240 px, is grabbed from the window and read back by the zxing reader (an independent encoder
// and decoder around our display path), and the texts read give the payload back.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Before Qt's headers, whose keyword macros (slots) the backend's field names meet.
#include "ui/controller/controller.hpp"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QImage>
#include <QProcess>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>

#include "platform/src/qr_reader.hpp"
#include "src/pairing_transfer/pairing_frames.hpp"
#include "ui/controller/pairing_callbacks.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;
using testing_support::wait_until;

// qrencode's SVG of `text`: level L, 8-bit, quiet zone 4, the dark modules as one path.
brisel::Result<window::WindowImage, std::string> qrencode_svg(std::string_view text) {
  QProcess process;
  process.start(QStringLiteral("qrencode"), {"-l", "L", "-8", "-m", "4", "-t", "SVG", "--svg-path", "-o", "-"});
  if (!process.waitForStarted(5000)) return brisel::Err(std::string("qrencode did not start"));
  process.write(text.data(), static_cast<qint64>(text.size()));
  process.closeWriteChannel();
  if (!process.waitForFinished(10000) || process.exitCode() != 0) return brisel::Err(std::string("qrencode failed"));
  return window::WindowImage::svg(process.readAllStandardOutput().toStdString());
}

// A payload of `size` printable bytes that no two sizes share.
std::string payload_of(std::size_t size) {
  std::string out = "{\"kind\":\"pairing\",\"fill\":\"";
  for (std::size_t i = 0; out.size() < size - 2; ++i) out.push_back(static_cast<char>('a' + (i * 7 + size) % 26));
  out += "\"}";
  return out.substr(0, size);
}

// The shown QR image's pixels as grey, each pixel `scale` times in both directions, with a white
// border so the reader sees a quiet zone.
platform::GrayImage grab_qr(Shell& shell, int scale) {
  QQuickItem* image = shell.item(QStringLiteral("PairingQrImage"));
  if (!image) return {};
  const QRectF box = image->mapRectToScene(QRectF(0, 0, image->width(), image->height()));
  QImage window = shell.host().quick_window()->grabWindow();
  const qreal ratio = window.devicePixelRatio();
  QImage code = window.copy(QRectF(box.topLeft() * ratio, box.size() * ratio).toRect())
                    .convertToFormat(QImage::Format_Grayscale8);
  platform::GrayImage gray;
  const int border = 16;
  gray.width = static_cast<std::uint32_t>(code.width() * scale + 2 * border);
  gray.height = static_cast<std::uint32_t>(code.height() * scale + 2 * border);
  gray.pixels.assign(static_cast<std::size_t>(gray.width) * gray.height, 255);
  for (int y = 0; y < code.height() * scale; ++y) {
    const uchar* line = code.constScanLine(y / scale);
    for (int x = 0; x < code.width() * scale; ++x)
      gray.pixels[static_cast<std::size_t>(y + border) * gray.width + static_cast<std::size_t>(x + border)] =
          line[x / scale];
  }
  return gray;
}

TEST(PairingQrWindow, ShownFramesReadBackFromTheWindow) {
  if (std::system("command -v qrencode >/dev/null 2>&1") != 0) GTEST_SKIP() << "qrencode is not installed";
  Shell shell;
  MainWindow& win = shell.win();
  win.set_pairing_dialog_open(true);
  shell.settle();
  auto reader = platform::make_qr_reader();
  // One code up to 858 bytes, frames above.
  for (std::size_t size : {450u, 858u, 859u, 3000u}) {
    SCOPED_TRACE(size);
    const std::string payload = payload_of(size);
    auto frames = pairing_qr_frames(payload);
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->size() == 1, size <= kSingleQrCodeBytes);
    PairingTransferState state;
    std::optional<std::string> received;
    for (std::size_t i = 0; i < frames->size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(show_pairing_qr_frame(win, *frames, i, qrencode_svg), std::nullopt);
      // The image has loaded this frame's code.
      ASSERT_TRUE(wait_until([&] {
        shell.settle();
        QQuickItem* image = shell.item(QStringLiteral("PairingQrImage"));
        return image && image->property("status").toInt() == 1 &&
               image->property("source").toUrl().toString() == win.qml_pairing_qr_image();
      }));
      // The shown pixels as they are; where the reader does not find a dense code in them, the same
      // pixels twice as large (a camera closer to the screen), which adds no detail.
      auto codes = reader->read(grab_qr(shell, 1));
      if (codes.empty()) codes = reader->read(grab_qr(shell, 2));
      ASSERT_EQ(codes.size(), 1u);
      ASSERT_TRUE(codes[0].has_value());
      const std::string text(codes[0]->begin(), codes[0]->end());
      EXPECT_EQ(text, (*frames)[i]);
      EXPECT_EQ(win.pairing_qr_text(), text);
      auto got = receive_pairing_text(state, text);
      ASSERT_TRUE(got);
      if (auto* complete = std::get_if<PairingComplete>(&*got)) received = complete->payload;
    }
    EXPECT_EQ(received, payload);
  }
}

// Markup in the texts of these screens stays text: an image tag naming a loopback listener is shown
// as typed and the listener is never asked for anything.
TEST(ScreensPlainText, MarkupInTheirTextsFetchesNothing) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  const std::string hostile = "<img src=\"http://127.0.0.1:" + std::to_string(listener.serverPort()) +
                              "/x.png\"><b>bold</b>\u202e\n";
  Shell shell;
  MainWindow& win = shell.win();
  win.set_contact_rows({window::ContactEntry{.id = 3, .name = hostile, .phone = hostile, .email = "", .address = hostile,
                                             .safety_number = hostile, .session_active = false, .verified = false}});
  win.set_status_text(hostile);
  win.set_network_detail(hostile);
  win.set_current_contact_id(3);
  win.set_selected_contact_name(hostile);
  win.set_selected_contact_safety_number(hostile);
  win.set_conversation_status(hostile);
  win.set_active_page(1);
  win.set_pairing_status(hostile);
  win.set_pairing_input(hostile);
  win.set_pairing_qr_text(hostile);
  win.set_pairing_qr_frame_count(2);
  win.set_pairing_qr_caption(hostile);
  win.set_recovery_status(hostile);
  win.set_pairing_dialog_open(true);
  win.set_recovery_dialog_open(true);
  shell.settle();
  shell.host().quick_window()->grabWindow();
  // A fetch would have connected by now; give it the same bounded chance a page load would get.
  EXPECT_FALSE(listener.waitForNewConnection(300));
  const QString text = QString::fromStdString(hostile);
  for (const char* name : {"ContactDetailsName", "ContactSafetyNumber", "PairingStatus", "PairingQrFrameLabel",
                           "RecoveryStatus", "ContactsStatus"}) {
    QQuickItem* item = shell.item(QString::fromLatin1(name));
    ASSERT_NE(item, nullptr) << name;
    EXPECT_EQ(item->property("text").toString(), text) << name;
    EXPECT_EQ(item->property("textFormat").toInt(), 0) << name;  // Text.PlainText
  }
}

// Two windows, as two devices: the code shown by the first, grabbed from its window into the second's
// camera folder, is scanned by the second window's real controller and fills its pairing input; the
// second window shows the camera's previews while it scans.
TEST(PairingQrWindow, AScannedCodeFromTheOtherWindowFillsTheInput) {
  if (std::system("command -v qrencode >/dev/null 2>&1") != 0) GTEST_SKIP() << "qrencode is not installed";
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("zantle-two-windows-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ::setenv("ZANTLE_CAMERA_FOLDER", folder.c_str(), 1);

  Shell shower;
  shower.win().set_pairing_dialog_open(true);
  const std::string payload = payload_of(600);
  ASSERT_EQ(show_pairing_qr_frame(shower.win(), {payload}, 0, qrencode_svg), std::nullopt);
  ASSERT_TRUE(wait_until([&] {
    shower.settle();
    QQuickItem* image = shower.item(QStringLiteral("PairingQrImage"));
    return image && image->property("status").toInt() == 1;
  }));
  const platform::GrayImage grabbed = grab_qr(shower, 2);
  {
    std::ofstream out(folder / "frame.pgm", std::ios::binary);
    out << "P5\n" << grabbed.width << " " << grabbed.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(grabbed.pixels.data()), static_cast<std::streamsize>(grabbed.pixels.size()));
  }

  Shell scanner;
  auto clipboard = std::make_shared<platform::MemoryClipboard>();
  auto [sender, receiver] = backend_event_channel();
  ControllerOptions options;
  options.backend.finished = [](const BackendHandle&) { return false; };
  AddressBook book;
  Controller controller(std::move(book), std::nullopt, BackendHandle{}, std::move(receiver), clipboard,
                        std::move(options));
  controller.install(scanner.host().shared_window());
  MainWindow& win = scanner.win();
  win.set_pairing_dialog_open(true);
  scanner.settle();
  const auto pump_until = [&](const std::function<bool()>& done) {
    return wait_until([&] {
      controller.apply_worker_results();
      scanner.settle();
      return done();
    }, std::chrono::seconds(20));
  };
  scanner.click(scanner.item(QStringLiteral("PairingRefreshCameras")));
  ASSERT_TRUE(pump_until([&] { return win.cameras_available(); })) << win.pairing_status();
  scanner.click(scanner.item(QStringLiteral("PairingScan")));
  bool preview_seen = false;
  ASSERT_TRUE(pump_until([&] {
    if (scanner.exists(QStringLiteral("PairingCameraPreview"))) preview_seen = true;
    return !win.pairing_input().empty() || (!win.camera_active() && preview_seen);
  })) << win.pairing_status();
  EXPECT_EQ(win.pairing_input(), payload) << win.pairing_status();
  EXPECT_EQ(scanner.item(QStringLiteral("PairingPayloadInput"))->property("text").toString(),
            QString::fromStdString(payload));
  ASSERT_TRUE(pump_until([&] { return !win.camera_active(); }));
  EXPECT_FALSE(scanner.exists(QStringLiteral("PairingCameraPreview")));
  scanner.click(scanner.item(QStringLiteral("PairingClose")));
  EXPECT_FALSE(win.pairing_dialog_open());
  controller.join_workers();
  ::unsetenv("ZANTLE_CAMERA_FOLDER");
  fs::remove_all(folder);
}

// A picture without a code: the window shows the camera's previews, takes nothing, and "Stop camera"
// ends the scan with its sentence, the input unchanged.
TEST(PairingQrWindow, APictureWithoutACodeIsPreviewedAndStopped) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("zantle-no-code-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "blank.pgm", std::ios::binary);
    out << "P5\n320 240\n255\n" << std::string(320 * 240, static_cast<char>(200));
  }
  ::setenv("ZANTLE_CAMERA_FOLDER", folder.c_str(), 1);
  Shell scanner;
  auto [sender, receiver] = backend_event_channel();
  ControllerOptions options;
  options.backend.finished = [](const BackendHandle&) { return false; };
  Controller controller(AddressBook{}, std::nullopt, BackendHandle{}, std::move(receiver),
                        std::make_shared<platform::MemoryClipboard>(), std::move(options));
  controller.install(scanner.host().shared_window());
  MainWindow& win = scanner.win();
  win.set_pairing_input("kept");
  win.set_pairing_dialog_open(true);
  scanner.settle();
  const auto pump_until = [&](const std::function<bool()>& done) {
    return wait_until([&] {
      controller.apply_worker_results();
      scanner.settle();
      return done();
    }, std::chrono::seconds(20));
  };
  scanner.click(scanner.item(QStringLiteral("PairingRefreshCameras")));
  ASSERT_TRUE(pump_until([&] { return win.cameras_available(); })) << win.pairing_status();
  scanner.click(scanner.item(QStringLiteral("PairingScan")));
  ASSERT_TRUE(pump_until([&] {
    QQuickItem* preview = scanner.item(QStringLiteral("PairingCameraPreview"));
    return preview && preview->property("status").toInt() == 1;
  })) << win.pairing_status();
  EXPECT_EQ(scanner.item(QStringLiteral("PairingQrCaption"))->property("text").toString(),
            QStringLiteral("Camera active \u2014 frame one QR code"));
  scanner.click(scanner.item(QStringLiteral("PairingStopCamera")));
  ASSERT_TRUE(pump_until([&] { return !win.camera_active(); }));
  EXPECT_EQ(win.pairing_status(), "Camera scan cancelled.");
  EXPECT_EQ(win.pairing_input(), "kept");
  EXPECT_FALSE(scanner.exists(QStringLiteral("PairingCameraPreview")));
  controller.join_workers();
  ::unsetenv("ZANTLE_CAMERA_FOLDER");
  fs::remove_all(folder);
}

// Pastes through the dialog reach the real controller's paste: a text no pairing payload can be is
// refused with its sentence and the input keeps what it had; the largest allowed one is taken whole.
TEST(PairingQrWindow, PastesOverThePayloadLimitLeaveTheInput) {
  Shell shell;
  auto clipboard = std::make_shared<platform::MemoryClipboard>();
  auto [sender, receiver] = backend_event_channel();
  ControllerOptions options;
  options.backend.finished = [](const BackendHandle&) { return false; };
  Controller controller(AddressBook{}, std::nullopt, BackendHandle{}, std::move(receiver), clipboard,
                        std::move(options));
  controller.install(shell.host().shared_window());
  MainWindow& win = shell.win();
  win.set_pairing_input("kept");
  win.set_pairing_dialog_open(true);
  shell.settle();
  QQuickItem* input = shell.item(QStringLiteral("PairingPayloadInput"));
  ASSERT_NE(input, nullptr);
  struct Case {
    std::size_t size;
    bool taken;
    std::string_view status;
  };
  // Over 2 MiB the clipboard itself refuses before any conversion.
  for (const Case& c : {Case{3u * 1048576u, false, "Clipboard unavailable: The clipboard text is larger than 2 MiB."},
                        Case{kMaxPairingPayloadBytes + 1, false, kPastedPayloadTooLarge},
                        Case{kMaxPairingPayloadBytes, true, ""}}) {
    SCOPED_TRACE(c.size);
    win.set_pairing_status("");
    clipboard->place_raw(std::string(c.size, 'p'));
    // Ctrl+V in the payload text goes to the window's paste.
    input->forceActiveFocus();
    QTest::keyClick(shell.host().quick_window(), Qt::Key_V, Qt::ControlModifier);
    shell.settle();
    if (c.taken) {
      EXPECT_EQ(win.pairing_input().size(), c.size);
      EXPECT_EQ(input->property("text").toString().size(), static_cast<qsizetype>(c.size));
    } else {
      EXPECT_EQ(win.pairing_input(), "kept");
      EXPECT_EQ(input->property("text").toString(), QStringLiteral("kept"));
      EXPECT_EQ(win.pairing_status(), c.status);
    }
  }
  controller.join_workers();
}

}  // namespace
}  // namespace zantle::ui
