// Scenario: a second device. Ann and Ben chat first (e2e/tests/chat_pair.hpp); then Ann pairs a
// second, fresh program to her identity by QR codes alone: each code the one window shows is taken
// from its screenshot and laid as a picture in the other program's camera folder
// (ZANTLE_CAMERA_FOLDER), whose camera scan reads it. Invitation (first device) -> request (second)
// -> grant (first) -> finish (second). The second device then shows Ann's identity and the signed
// roster with both devices. Once both devices share their private history with each other and
// the second has merged the first's snapshot, it lists Ben; the first device still shows the
// conversation though its roster moved on; the second device takes Ben's card and verifies him
// itself (verification is never synchronized) and then shows the conversation Ann and Ben had
// before it existed; Ben's device still shows it too.
//
// Everything goes through the windows' own buttons (clicks on the real window), callbacks and
// properties; each wait is bounded. A stage that does not finish names itself, shows the windows'
// state and screenshots, and keeps the run's logs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "e2e/tests/chat_pair.hpp"

namespace zantle::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// PNG (8-bit, not interlaced, as the window's screenshots are) to binary PGM, each pixel repeated
// SCALE times each way: the camera folder reads PGM, and the scanner likes a few pixels per module.
constexpr const char* kDevicePngToPgm = R"PY(
import struct, sys, zlib
src, dst, scale = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
        assert depth == 8 and interlace == 0, 'unsupported PNG'
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
bpp = {0: 1, 2: 3, 4: 2, 6: 4}[ctype]
raw = zlib.decompress(idat)
stride = w * bpp
prev = bytearray(stride)
gray = bytearray()
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + ((a + b) >> 1)) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else (b if pb <= pc else c))) & 255
    prev = line
    row = bytearray()
    for x in range(w):
        px = line[x * bpp:(x + 1) * bpp]
        v = px[0] if bpp <= 2 else (px[0] * 299 + px[1] * 587 + px[2] * 114) // 1000
        row += bytes([v]) * scale
    gray += bytes(row) * scale
open(dst + '.part', 'wb').write(b'P5\n%d %d\n255\n' % (w * scale, h * scale) + bytes(gray))
import os
os.replace(dst + '.part', dst)
)PY";

std::string device_status_of(AppDriver& d) {
  std::string out;
  for (const char* p : {"active_page", "status_text", "network_status", "identity_status", "roster_status", "pairing_status",
                        "pairing_qr_frame_index", "pairing_qr_frame_count", "pairing_input", "camera_active",
                        "cameras_available", "local_identity_id", "local_device_id", "roster_rows", "contact_rows",
                        "conversation_status", "secure_session_active"}) {
    json v = d.get(p);
    std::string text = v.dump();
    if (text.size() > 300) text = text.substr(0, 300) + "...";
    out += std::string("\n    ") + p + " = " + text;
  }
  return out;
}

std::string device_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool device_text_has(const json& v, const std::string& part) {
  return v.is_string() && v.get<std::string>().find(part) != std::string::npos;
}

// The roster row of the device that is not this one, or null.
json device_other_row(const json& rows) {
  if (!rows.is_array()) return nullptr;
  for (const auto& r : rows) {
    if (!r.value("this_device", true) && !r.value("revoked", false)) return r;
  }
  return nullptr;
}

class E2eDevice : public ChatPairTest {
 protected:
  // Each change of the roster status (where device-sync and linked-device steps answer) of Ann's
  // two devices, with the seconds since the trail began: a failure's report shows them in order.
  struct RosterTrail {
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::map<std::size_t, std::string> last;
    std::string lines;
  };
  void note_roster_status(RosterTrail& trail) {
    for (std::size_t app : {std::size_t{0}, std::size_t{2}}) {
      const json v = network_->driver(app).get("roster_status");
      const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
      auto& last = trail.last[app];
      if (text == last) continue;
      last = text;
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - trail.started);
      trail.lines += "\n    " + std::to_string(s.count()) + " s " + network_->apps()[app].name + ": " + text;
    }
  }

  std::string run_tag() const override { return "device"; }
  std::size_t app_count() const override { return 3; }

  AppDriver& ann_second() { return network_->driver(2); }

  std::string device_stage_failed(const std::string& stage) {
    std::string out = "stage '" + stage + "' did not finish";
    for (auto& app : network_->apps()) {
      if (!app.driver) continue;
      out += "\n  " + app.name + ":" + device_status_of(*app.driver);
      const auto shot = shots_ / ("device-failed-" + app.name + ".png");
      if (app.driver->shot(shot.string())) out += "\n    screenshot " + shot.string();
      out += "\n    log " + app.log.string();
    }
    return out;
  }

  // Shows every QR frame `from` has, one at a time, to `to`'s camera; after each scan `to` presses
  // `action`. True once every frame was taken (the caller checks what the action did).
  bool relay_qr_frames(std::size_t from, std::size_t to, const std::string& action, const std::string& stage) {
    AppDriver& shower = network_->driver(from);
    AppDriver& scanner = network_->driver(to);
    const auto camera = network_->apps()[to].folder / "camera";
    const auto script = options_.run_folder / "png_to_pgm.py";
    if (!std::filesystem::exists(script)) std::ofstream(script) << kDevicePngToPgm;
    const int count = shower.get("pairing_qr_frame_count").get<int>();
    if (count <= 0) {
      ADD_FAILURE() << device_stage_failed(stage + ": no QR frame shown");
      return false;
    }
    std::printf("  %s: %d QR frame(s)\n", stage.c_str(), count);
    std::string previous_shot;
    for (int f = 0; f < count; ++f) {
      if (f > 0) {
        if (!shower.call("show_next_qr_frame", json::array()) ||
            !shower.wait_property("pairing_qr_frame_index", [&](const json& v) { return v == f; }, 10s)) {
          ADD_FAILURE() << device_stage_failed(stage + ": frame " + std::to_string(f + 1) + " shown");
          return false;
        }
      }
      // The image item draws the new frame on one of the window's next frames: the screenshot is
      // taken again (bounded) until it differs from the previous frame's.
      const auto png = shots_ / ("device-" + stage + "-" + std::to_string(f + 1) + ".png");
      const auto drawn_by = std::chrono::steady_clock::now() + 10s;
      std::string bytes;
      do {
        if (!shower.shot(png.string())) {
          ADD_FAILURE() << "screenshot: " << shower.last_error();
          return false;
        }
        bytes = device_file_bytes(png);
      } while (f > 0 && bytes == previous_shot && std::chrono::steady_clock::now() < drawn_by);
      previous_shot = bytes;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(camera, ec)) std::filesystem::remove(entry.path(), ec);
      const std::string convert = "/usr/bin/python3 " + script.string() + " " + png.string() + " " +
                                  (camera / "frame.pgm").string() + " 2";
      if (std::system(convert.c_str()) != 0) {
        ADD_FAILURE() << "could not turn " << png << " into a camera frame";
        return false;
      }
      // The scan button waits for the camera list's refresh to end (the list may already show the
      // camera from the frame before).
      if (!scanner.click("PairingRefreshCameras") ||
          !scanner.wait_property("camera_refresh_running", [](const json& v) { return v == false; }, 20s) ||
          !scanner.wait_property("cameras_available", [](const json& v) { return v == true; }, 20s)) {
        ADD_FAILURE() << device_stage_failed(stage + ": camera listed") << "\n  " << scanner.last_error();
        return false;
      }
      (void)scanner.ask("set-clipboard \"\"");
      const json input_before = scanner.get("pairing_input");
      if (!scanner.click("PairingScan") ||
          !scanner.wait_property("pairing_input", [&](const json& v) {
            return v.is_string() && !v.get<std::string>().empty() && v != input_before;
          }, 60s)) {
        ADD_FAILURE() << device_stage_failed(stage + ": frame " + std::to_string(f + 1) + " scanned") << "\n  " << scanner.last_error();
        return false;
      }
      scanner.wait_property("camera_active", [](const json& v) { return v == false; }, 20s);
      if (!scanner.click(action)) {
        ADD_FAILURE() << device_stage_failed(stage + ": " + action + " pressed") << "\n  " << scanner.last_error();
        return false;
      }
      if (f + 1 < count &&
          !scanner.wait_property("pairing_status", [&](const json& v) {
            return device_text_has(v, "Received " + std::to_string(f + 1) + " of");
          }, 20s)) {
        ADD_FAILURE() << device_stage_failed(stage + ": frame " + std::to_string(f + 1) + " taken");
        return false;
      }
    }
    return true;
  }

  // Ann's two devices (programs 0 and 2) paired by their QR frames; both show the roster with
  // both devices. Fails fatally at the first stage that does not finish.
  void pair_second_device() {
    AppDriver& first = ann();
    AppDriver& second = ann_second();
    const json identity = first.get("local_identity_id");
    ASSERT_TRUE(first.wait_property("roster_rows", [](const json& v) { return v.is_array() && v.size() == 1; }, 60s))
        << device_stage_failed("first device's roster");

    // Both open the pairing dialog from the profile page.
    for (AppDriver* d : {&first, &second}) {
      ASSERT_TRUE(d->ask("activate").ok);
      ASSERT_TRUE(d->wait_answer("active", [](const json& v) { return v == true; }, 10s))
          << device_stage_failed("window in front");
      // A click the window takes while it is still busy drawing the chat is pressed again (bounded).
      bool shown = false;
      for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        ASSERT_TRUE(d->click("ProfileNavButton")) << d->last_error();
        shown = d->wait_answer("items", [](const json& v) {
          return v.is_array() && std::find(v.begin(), v.end(), json("PairDeviceButton")) != v.end();
        }, 10s).has_value();
      }
      ASSERT_TRUE(shown) << device_stage_failed("profile page shown") << "\n  items " << d->ask("items").value.dump();
      if (d == &first) {
        // Approving a pairing takes a trusted snapshot checkpoint of every active device: Ann syncs
        // her first device from its roster card first (its own snapshot is saved once queued).
        ASSERT_TRUE(d->click("SyncNowButton")) << d->last_error();
        ASSERT_TRUE(d->wait_property("roster_status", [](const json& v) {
          return device_text_has(v, "Encrypted sync was queued") || device_text_has(v, "Encrypted device sync completed") ||
                 device_text_has(v, "Merged and saved");
        }, 180s)) << device_stage_failed("first device synced before pairing");
      }
      ASSERT_TRUE(d->click("PairDeviceButton")) << d->last_error();
      ASSERT_TRUE(d->wait_property("pairing_dialog_open", [](const json& v) { return v == true; }, 10s))
          << device_stage_failed("pairing dialog open");
    }

    // The first device makes the invitation; the second scans it and makes its request.
    ASSERT_TRUE(first.ask("activate").ok);
    ASSERT_TRUE(first.click("PairingCreateInvitation"));
    ASSERT_TRUE(first.wait_property("pairing_qr_frame_count", [](const json& v) { return v.is_number() && v.get<int>() > 0; },
                                    120s))
        << device_stage_failed("invitation QR shown");
    const json invitation_text = first.get("pairing_qr_text");
    ASSERT_TRUE(relay_qr_frames(0, 2, "PairingCreateRequest", "invitation"));
    ASSERT_TRUE(second.wait_property("pairing_status", [](const json& v) { return device_text_has(v, "Device request ready"); },
                                     60s))
        << device_stage_failed("request made by the second device");

    // The first device scans the request and approves it (after checking its published roster).
    ASSERT_TRUE(first.ask("activate").ok);
    ASSERT_TRUE(relay_qr_frames(2, 0, "PairingApproveRequest", "request"));
    ASSERT_TRUE(first.wait_property("pairing_qr_text", [&](const json& v) {
      return v.is_string() && v != invitation_text && !v.get<std::string>().empty();
    }, 180s)) << device_stage_failed("grant QR shown by the first device");

    // The second device scans the grant and finishes against the published roster.
    ASSERT_TRUE(second.ask("activate").ok);
    ASSERT_TRUE(relay_qr_frames(0, 2, "PairingFinish", "grant"));
    ASSERT_TRUE(second.wait_property("pairing_status", [](const json& v) { return device_text_has(v, "Pairing completed"); },
                                     180s))
        << device_stage_failed("pairing finished on the second device");

    // The new device is Ann's: the same identity, and the roster lists both devices.
    ASSERT_TRUE(second.wait_property("local_identity_id", [&](const json& v) { return v == identity; }, 30s))
        << device_stage_failed("the second device has Ann's identity");
    json rows;
    ASSERT_TRUE(second.wait_property("roster_rows", [](const json& v) { return v.is_array() && v.size() == 2; }, 120s, &rows))
        << device_stage_failed("roster with both devices on the second device") << "\n  rows " << rows.dump();
    ASSERT_TRUE(first.wait_property("roster_rows", [](const json& v) { return v.is_array() && v.size() == 2; }, 180s))
        << device_stage_failed("roster with both devices on the first device");
    EXPECT_EQ(device_other_row(first.get("roster_rows")).value("device_id", ""), second.get("local_device_id"));
    EXPECT_EQ(device_other_row(second.get("roster_rows")).value("device_id", ""), first.get("local_device_id"));
    (void)first.call("reset_pairing_dialog", json::array());
    (void)second.call("reset_pairing_dialog", json::array());
  }
};

TEST_F(E2eDevice, ASecondDevicePairedByQrFramesShowsTheRosterAndTheConversationHistory) {
  establish_pair();
  if (HasFatalFailure()) return;

  // The conversation the second device has to show later: one message each way, both delivered.
  const std::string hello = "Ben, ZZZ2 before my second device.";
  const std::string reply = "Ann, ZZZ3 received on your first device.";
  ASSERT_TRUE(ann().call("send_message", json::array({ben_at_ann_, hello})));
  ASSERT_TRUE(ben().call("open_chat", json::array({ann_at_ben_})));
  ASSERT_TRUE(ben().wait_property("message_rows", [&](const json& v) { return chat_has_message(v, hello, false); }, 300s))
      << stage_failed("Ann's message received by Ben");
  ASSERT_TRUE(ben().call("send_message", json::array({ann_at_ben_, reply})));
  ASSERT_TRUE(ann().wait_property("message_rows", [&](const json& v) { return chat_has_message(v, reply, false); }, 300s))
      << stage_failed("Ben's reply received by Ann");

  // Ann's second device: a fresh program in a namespace of its own.
  ASSERT_EQ(network_->start_app(2), "");
  ASSERT_TRUE(ann_second().wait_property("network_status", [](const json& v) { return v == "connected"; }, 180s))
      << device_stage_failed("second device's node connected");
  pair_second_device();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(ann_second().shot((shots_ / "device-second-roster.png").string()));

  // Each device shares its private history with the other (consent through the card), and the
  // second one merges the first's snapshot (its contacts) by a device sync.
  RosterTrail trail;
  const std::string first_id = ann().get("local_device_id").get<std::string>();
  const std::string second_id = ann_second().get("local_device_id").get<std::string>();
  ASSERT_TRUE(ann().ask("activate").ok);
  ASSERT_TRUE(ann().call("set_history_sharing", json::array({second_id, true})));
  ASSERT_TRUE(ann().wait_property("roster_rows", [](const json& v) {
    return device_other_row(v).is_object() && device_other_row(v).value("history_sharing", false);
  }, 120s)) << device_stage_failed("history shared with the second device");
  ASSERT_TRUE(ann_second().ask("activate").ok);
  ASSERT_TRUE(ann_second().call("set_history_sharing", json::array({first_id, true})));
  ASSERT_TRUE(ann_second().wait_property("roster_rows", [](const json& v) {
    return device_other_row(v).is_object() && device_other_row(v).value("history_sharing", false);
  }, 120s)) << device_stage_failed("history shared with the first device");

  // "Sync now" on the second device, again every 20 s until it lists Ben (bounded).
  std::optional<int> ben_at_second;
  {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    auto next_sync = std::chrono::steady_clock::now();
    while (!ben_at_second && std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() >= next_sync) {
        (void)ann_second().call("sync_devices", json::array());
        next_sync = std::chrono::steady_clock::now() + 20s;
      }
      note_roster_status(trail);
      ann_second().wait_property("contact_rows", [&](const json& v) {
        return (ben_at_second = contact_id_named(v, kBenName)).has_value();
      }, 1s);
    }
  }
  ASSERT_TRUE(ben_at_second) << device_stage_failed("Ben listed on the second device") << "\n  roster status trail:"
                             << trail.lines;

  // Pairing moved Ann's roster on: her first device still shows the conversation, not a held
  // history.
  ASSERT_TRUE(ann().call("open_chat", json::array({ben_at_ann_})));
  {
    json first_rows;
    EXPECT_TRUE(ann().wait_property("message_rows", [&](const json& v) {
      return chat_has_message(v, hello, true) && chat_has_message(v, reply, false);
    }, 30s, &first_rows)) << device_stage_failed("conversation kept on the first device") << "\n  rows "
                          << first_rows.dump();
    EXPECT_FALSE(device_text_has(ann().get("conversation_status"), "Private history is held"));
  }

  // Verification is each device's own: the second device takes Ben's card itself (a code he
  // copies now; the one of the setup may have expired), shows the safety number the first device
  // compared and marks him verified. Only then does it show history synchronized from the first
  // device.
  (void)ben().ask("set-clipboard \"\"");
  ASSERT_TRUE(ben().call("copy_rich_contact_code", json::array()));
  const auto ben_code = ben().wait_answer("clipboard", [](const json& v) {
    return v.is_string() && v.get<std::string>().rfind("ZANTLE-RICH-1:", 0) == 0;
  }, 60s);
  ASSERT_TRUE(ben_code) << device_stage_failed("Ben's code copied");
  ASSERT_TRUE(ann_second().ask("set-clipboard " + ben_code->dump()).ok);
  ASSERT_TRUE(ann_second().call("import_contact_card", json::array()))
      << device_stage_failed("Ben's card imported on the second device");
  ASSERT_TRUE(ann_second().call("open_chat", json::array({*ben_at_second})));
  ASSERT_TRUE(ann_second().wait_property("selected_contact_safety_number", [&](const json& v) {
    return v == ann().get("selected_contact_safety_number");
  }, 10s)) << device_stage_failed("the same safety number for Ben on both devices");
  ASSERT_TRUE(ann_second().call("mark_identity_verified", json::array({*ben_at_second})));
  ASSERT_TRUE(ann_second().wait_property("contact_verified", [](const json& v) { return v == true; }, 30s))
      << device_stage_failed("Ben verified on the second device");

  // The second device shows the conversation Ann and Ben had before it existed.
  json rows;
  bool history_shown = false;
  {
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (!history_shown && std::chrono::steady_clock::now() < deadline) {
      note_roster_status(trail);
      history_shown = ann_second().wait_property("message_rows", [&](const json& v) {
        return chat_has_message(v, hello, true) && chat_has_message(v, reply, false);
      }, 1s, &rows).has_value();
    }
  }
  EXPECT_TRUE(history_shown) << device_stage_failed("conversation history on the second device") << "\n  rows "
                             << rows.dump() << "\n  roster status trail:" << trail.lines;
  if (history_shown) std::printf("  roster status trail:%s\n", trail.lines.c_str());
  EXPECT_EQ(chat_count_of(rows, hello), 1u);
  EXPECT_EQ(chat_count_of(rows, reply), 1u);
  std::printf("  history on the second device: %s\n", rows.dump().substr(0, 600).c_str());
  // Ben's side keeps the conversation too (his copy of Ann's roster may have moved on meanwhile).
  json ben_rows;
  EXPECT_TRUE(ben().wait_property("message_rows", [&](const json& v) {
    return chat_has_message(v, hello, false) && chat_has_message(v, reply, true);
  }, 30s, &ben_rows)) << device_stage_failed("conversation kept on Ben's device") << "\n  rows " << ben_rows.dump();
  // The last pictures show each of Ann's devices on its conversation with Ben: the pairing dialog
  // closed, the chats page in front.
  for (AppDriver* d : {&ann(), &ann_second()}) {
    (void)d->ask("activate");
    if (d->get("pairing_dialog_open") == true) (void)d->click("PairingClose");
    EXPECT_TRUE(d->wait_property("pairing_dialog_open", [](const json& v) { return v == false; }, 10s));
    (void)d->click("ChatsNavButton");
    EXPECT_TRUE(d->wait_property("active_page", [](const json& v) { return v == 0; }, 10s));
  }
  EXPECT_TRUE(ann().shot((shots_ / "device-first.png").string()));
  EXPECT_TRUE(ann_second().shot((shots_ / "device-second.png").string()));
}

}  // namespace
}  // namespace zantle::e2e
