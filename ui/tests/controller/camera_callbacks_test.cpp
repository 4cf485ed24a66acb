// The camera callbacks and events: refusals, the list applied to the selector, a scan's end freeing
// the scanner also without a window, previews bounded in the channel, and a real scan of a QR image
// that qrencode drew, read from a folder camera.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/src/camera_source.hpp"
#include "platform/src/qr_reader.hpp"
#include "src/window/recording_window.hpp"
#include "ui/controller/camera_callbacks.hpp"

namespace zantle::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the camera callbacks against a recording window and checks what that window shows and
// what the shared camera state holds. A callback starts a list or a scan through the starters, the
// worker sends its messages into the channel, and the state changes only when the test takes one
// out and passes it to apply_camera_event. The test thread thus plays the UI loop, and the gap
// between an event's arrival and its application can be tested without races. A scanner stays
// registered in the camera state until its ScanEnd is applied.
struct CameraFixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  // The reference takes the building thread as the UI thread and does not keep the window alive,
  // so a test can end the window by resetting the pointer above.
  WindowRef ref = WindowRef::on_this_thread(window);
  UiCell<CameraState> camera;
  CameraChannel::Sender sender;
  CameraChannel::Receiver receiver;
  // Counted on the calling thread before the list thread exists, so a test can read it straight
  // after refresh_cameras.
  int lists = 0;
  std::vector<std::string> scanned_keys;
  // The list thread answers at once; scans run the real scanner on a folder with no frames, which
  // ends with an error of its own or when stopped.
  fs::path empty_folder = fs::temp_directory_path() / ("zantle-camera-empty-" + std::to_string(::getpid()));
  // The starters hold `this`, so the fixture must stay where it was built.
  CameraStarters starters{
      [this](qr_scan::CameraSender send) {
        ++lists;
        return std::thread([send = std::move(send)] {
          send(qr_scan::CameraList{std::vector<qr_scan::CameraEntry>{{"Front (camera 1)", "index:0"},
                                                                     {"Back (camera 2)", "string:ZZZ0"}}});
        });
      },
      [this](qr_scan::CameraSender send, std::string key) {
        scanned_keys.push_back(key);
        // The chosen key is only recorded; the scanner gets the folder path instead, so tests can
        // use made-up keys such as "index:1".
        return std::make_unique<qr_scan::CameraScan>(std::move(send), empty_folder.string(),
                                                     folder_scan_platform(empty_folder));
      },
  };

  CameraFixture() {
    // The process ID in the name keeps test processes running side by side apart, and a folder
    // left by an earlier run is no error here.
    fs::create_directories(empty_folder);
    auto [s, r] = CameraChannel::make();
    sender = s;
    receiver = std::move(r);
  }
  ~CameraFixture() {
    // The scan reads the folder, so it is destroyed first; left to the member destructors it would
    // go only after the folder was deleted.
    camera.borrow_mut()->active_camera_scan.reset();
    fs::remove_all(empty_folder);
  }
  // Only the camera is replaced, so the rest of the scan runs as on the system. The folder is
  // captured by value because the platform may outlive the argument.
  static qr_scan::ScanPlatform folder_scan_platform(const fs::path& folder) {
    auto platform = qr_scan::system_scan_platform();
    platform.camera = [folder] { return platform::make_folder_camera_source(folder); };
    return platform;
  }
  // The next event, waiting at most 20 s for a camera thread.
  qr_scan::CameraWorkerMessage next_event() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto e = receiver.try_receive()) return std::move(*e);
      std::this_thread::yield();
    }
    ADD_FAILURE() << "no camera event";
    // An error end rather than a preview or a list: loops that wait for a scan to finish also stop
    // after a timeout, with the failure already recorded.
    return qr_scan::ScanEnd{true, "timeout"};
  }
  void apply_next() { apply_camera_event(camera, ref, next_event()); }
  std::size_t known_cameras() { return camera.borrow()->camera_ids.size(); }
};

TEST(CameraCallbacksTest, AListFillsTheSelectorAndAFailedOneEmptiesIt) {
  CameraFixture f;
  refresh_cameras(f.camera, f.sender, f.starters, f.ref);
  // The list thread may have answered by now, but its event waits in the channel, so the refresh
  // still counts as running.
  EXPECT_TRUE(f.window->camera_refresh_running());
  EXPECT_EQ(f.window->pairing_status(), kCheckingCameras);
  refresh_cameras(f.camera, f.sender, f.starters, f.ref);  // already running: nothing
  EXPECT_EQ(f.lists, 1);
  f.apply_next();
  EXPECT_FALSE(f.window->camera_refresh_running());
  EXPECT_EQ(f.window->camera_names(), (std::vector<std::string>{"Front (camera 1)", "Back (camera 2)"}));
  EXPECT_TRUE(f.window->cameras_available());
  EXPECT_EQ(f.window->pairing_status(), "Found 2 camera(s). Select one, then scan each QR frame separately.");
  EXPECT_EQ(f.known_cameras(), 2u);

  apply_camera_event(f.camera, f.ref, qr_scan::CameraList{brisel::Err(std::string(qr_scan::kCameraListFailed))});
  // A failed list leaves one placeholder row in the selector, so callers must ask
  // cameras_available and not count the names.
  EXPECT_EQ(f.window->camera_names(), (std::vector<std::string>{std::string(kCameraListUnavailable)}));
  EXPECT_FALSE(f.window->cameras_available());
  EXPECT_EQ(f.window->pairing_status(), qr_scan::kCameraListFailed);
  EXPECT_EQ(f.known_cameras(), 0u);
  scan_qr_with_camera(f.camera, f.sender, f.starters, f.ref);  // the old selection cannot be scanned
  EXPECT_EQ(f.window->pairing_status(), kSelectCamera);

  // A list that succeeds with no entries is a case apart from a failed one, with its own
  // placeholder and status.
  apply_camera_event(f.camera, f.ref, qr_scan::CameraList{std::vector<qr_scan::CameraEntry>{}});
  EXPECT_EQ(f.window->camera_names(), (std::vector<std::string>{std::string(kNoCamerasFound)}));
  EXPECT_EQ(f.window->pairing_status(), kNoWindowsCameras);
  EXPECT_EQ(f.window->selected_camera_index(), 0);
  EXPECT_TRUE(f.scanned_keys.empty());
}

TEST(CameraCallbacksTest, AStoppedScannerRefusesANewScanUntilItsEndIsApplied) {
  CameraFixture f;
  apply_camera_event(f.camera, f.ref,
                     qr_scan::CameraList{std::vector<qr_scan::CameraEntry>{{"A", "index:0"}, {"B", "index:1"}}});
  // Two cameras make 0 and 1 the valid indices; -1 and 2 are the nearest values outside on either
  // side.
  for (int index : {-1, 2}) {
    f.window->set_selected_camera_index(index);
    scan_qr_with_camera(f.camera, f.sender, f.starters, f.ref);
    EXPECT_EQ(f.window->pairing_status(), kSelectCamera);
  }
  f.window->set_selected_camera_index(1);
  scan_qr_with_camera(f.camera, f.sender, f.starters, f.ref);
  // One key for three attempts: the two refused ones started nothing, and index 1 picked the
  // second entry.
  EXPECT_EQ(f.scanned_keys, (std::vector<std::string>{"index:1"}));
  EXPECT_TRUE(f.window->camera_active());
  EXPECT_EQ(f.window->pairing_status(), kCameraActive);
  refresh_cameras(f.camera, f.sender, f.starters, f.ref);  // refused while a scan runs
  EXPECT_EQ(f.lists, 0);

  // Stopping does not clear the active scan. Even if the scanner has already finished, its end is
  // still unapplied, so the next scan is refused whatever the timing.
  stop_camera(f.camera, f.ref);
  EXPECT_EQ(f.window->pairing_status(), kStoppingCamera);
  scan_qr_with_camera(f.camera, f.sender, f.starters, f.ref);
  EXPECT_EQ(f.window->pairing_status(), kScannerBusy);
  // The scanner's end: without a window it still frees the scanner.
  auto end = f.next_event();
  while (!std::holds_alternative<qr_scan::ScanEnd>(end)) end = f.next_event();
  EXPECT_TRUE(std::get<qr_scan::ScanEnd>(end).error);
  // This was the last owner of the window, so the event below finds none; the test must not use
  // f.window from here on.
  f.window.reset();
  apply_camera_event(f.camera, f.ref, std::move(end));
  EXPECT_FALSE(f.camera.borrow()->active_camera_scan);
}

TEST(CameraCallbacksTest, PreviewsWaitAtMostTwoAtATimeAndTheEndAlwaysArrives) {
  CameraFixture f;
  auto send = camera_sender(f.sender);
  // All sends come before the first receive, so five previews compete for two places. The three
  // that are dropped still return true: the result tells whether the receiver is there, not
  // whether the frame was kept.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(send(qr_scan::PreviewFrame{1, 1, {1, 2, 3}}));
  EXPECT_TRUE(send(qr_scan::ScanEnd{false, "BPR1:ZZZ0"}));
  int previews = 0;
  while (auto e = f.receiver.try_receive()) {
    if (std::holds_alternative<qr_scan::PreviewFrame>(*e)) {
      ++previews;
      apply_camera_event(f.camera, f.ref, std::move(*e));
      EXPECT_FALSE(f.window->camera_frame().empty());
    } else {
      apply_camera_event(f.camera, f.ref, std::move(*e));
    }
  }
  EXPECT_EQ(previews, 2);
  // Applying the end clears the last preview as well as filling the pairing input.
  EXPECT_TRUE(f.window->camera_frame().empty());
  EXPECT_EQ(f.window->pairing_input(), "BPR1:ZZZ0");
  EXPECT_EQ(f.window->pairing_status(), kQrScanned);
  f.receiver = CameraChannel::Receiver();  // the UI is gone: a send says so
  EXPECT_FALSE(send(qr_scan::ScanEnd{true, "late"}));
}

// qrencode's ASCII art of `text` as a binary PGM, 4 pixels a module.
bool write_qr_pgm(const fs::path& file, const std::string& text) {
  const fs::path input = file.parent_path() / "payload.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // qrencode reads it. No newline is added, as it would become part of the code.
  std::ofstream(input) << text;
  // The margin of 4 modules is the quiet zone a reader needs around the code. The path stands in
  // single quotes, so it must not contain one.
  const std::string command = "qrencode -t ASCII -m 4 -r '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  std::vector<std::string> rows;
  std::string row;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c == '\n') {
      rows.push_back(row);
      row.clear();
    } else {
      row.push_back(static_cast<char>(c));
    }
  }
  // pclose comes first in the condition so that the pipe is closed even when no row was read.
  if (::pclose(pipe) != 0 || rows.empty()) return false;
  // The ASCII art uses two characters a module: a row of 58 characters is 29 modules, or 116
  // pixels at this scale.
  const std::size_t modules = rows[0].size() / 2, scale = 4;
  std::ofstream out(file, std::ios::binary);
  out << "P5\n" << modules * scale << " " << rows.size() * scale << "\n255\n";
  for (const auto& r : rows) {
    for (std::size_t y = 0; y < scale; ++y) {
      for (std::size_t m = 0; m < modules; ++m) {
        // Only the first character of each pair is looked at. A row shorter than the first one is
        // filled up with white.
        const char pixel = r.size() > 2 * m && r[2 * m] == '#' ? 0 : static_cast<char>(255);
        for (std::size_t x = 0; x < scale; ++x) out.put(pixel);
      }
    }
  }
  return static_cast<bool>(out);
}

TEST(CameraCallbacksTest, AFolderCameraScanFillsThePairingInput) {
  if (std::system("command -v qrencode >/dev/null 2>&1") != 0) GTEST_SKIP() << "qrencode is not installed";
  CameraFixture f;
  const fs::path folder = fs::temp_directory_path() / ("zantle-camera-qr-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  ASSERT_TRUE(write_qr_pgm(folder / "frame.pgm", "BPR1:ZZZ0-frame"));
  f.starters.list = [&](qr_scan::CameraSender send) {
    return std::thread([send = std::move(send), &folder] {
      auto platform = CameraFixture::folder_scan_platform(folder);
      // The program's own list worker runs here, so the key in the list comes from the folder
      // camera and not from the fixture.
      qr_scan::camera_list_worker(send, platform);
    });
  };
  f.starters.scan = [&](qr_scan::CameraSender send, std::string key) {
    // Here the key from the list is passed on, so the scan also checks that a listed key can be
    // opened.
    return std::make_unique<qr_scan::CameraScan>(std::move(send), std::move(key),
                                                 CameraFixture::folder_scan_platform(folder));
  };
  refresh_cameras(f.camera, f.sender, f.starters, f.ref);
  f.apply_next();
  ASSERT_TRUE(f.window->cameras_available()) << f.window->pairing_status();
  scan_qr_with_camera(f.camera, f.sender, f.starters, f.ref);
  while (f.camera.borrow()->active_camera_scan) f.apply_next();
  EXPECT_EQ(f.window->pairing_input(), "BPR1:ZZZ0-frame") << f.window->pairing_status();
  EXPECT_FALSE(f.window->camera_active());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace zantle::ui
