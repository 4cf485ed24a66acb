import QtQuick
import QtTest
import Zantle
import ZantleTest

// The pairing and recovery dialogs against a real MainWindow, with the scripted controller
// recording every callback.
Item {
    id: area
    width: 1000
    height: 800

    Component {
        id: pairing_component
        Item {
            width: area.width
            height: area.height
            property alias panel: panel_under
            ContactsPanel {
                id: panel_under
                win: harness_window
                width: 300
                height: 700
            }
            ModalBackdrop {
                anchors.fill: parent
            }
            PairingDialog {
                objectName: "Dialog"
                win: harness_window
                anchors.fill: parent
            }
        }
    }
    Component {
        id: recovery_component
        Item {
            width: area.width
            height: area.height
            property alias panel: panel_under
            ContactsPanel {
                id: panel_under
                win: harness_window
                width: 300
                height: 700
            }
            ModalBackdrop {
                anchors.fill: parent
            }
            RecoveryDialog {
                objectName: "Dialog"
                win: harness_window
                anchors.fill: parent
            }
        }
    }

    TestCase {
        name: "Pairing"
        when: windowShown

        function init() {
            const w = harness_window
            w.local_identity_id = ""
            w.local_device_authorized = false
            w.root_key_available = false
            w.camera_active = false
            w.camera_refresh_running = false
            w.cameras_available = false
            w.pairing_input = ""
            w.pairing_status = "Create a short-lived invitation on the existing device, then exchange the signed QR payloads."
            ScreensDouble.show_frames([], -1)
            w.pairing_qr_text = ""
            w.pairing_qr_frame_count = 0
            w.pairing_qr_frame_index = 0
            w.pairing_qr_caption = ""
            w.pairing_dialog_open = true
            w.recovery_dialog_open = true
            w.recovery_file_path = ""
            w.recovery_passphrase = ""
            w.recovery_passphrase_confirmation = ""
            w.recovery_status = "Use a long, unique passphrase and store it separately from the recovery file."
            ScreensDouble.clipboard_text = ""
            ScreensDouble.clear()
        }

        // Created and drawn once, so the layouts have placed everything a click aims at.
        function make(component, properties) {
            const item = createTemporaryObject(component, area, properties || {})
            verify(item)
            waitForRendering(item)
            return item
        }

        function find(item, name) {
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }
        function find_all(item, name, out) {
            if (item.objectName === name)
                out.push(item)
            for (let i = 0; i < item.children.length; ++i)
                find_all(item.children[i], name, out)
            return out
        }
        function set_role(w, role) {
            w.local_identity_id = role === "no id" ? "" : "ZZZ0-identity"
            w.local_device_authorized = role !== "unauthorized"
            w.root_key_available = role !== "no root key"
        }
        function set_camera(w, camera) {
            w.cameras_available = camera !== "none"
            w.camera_refresh_running = camera === "finding"
            w.camera_active = camera === "active"
        }

        // ---- Pairing

        function test_enabled_rules_over_role_and_camera_data() {
            const out = []
            for (const role of ["no id", "unauthorized", "no root key", "full"])
                for (const camera of ["found", "none", "finding", "active"])
                    out.push({tag: role + "/" + camera, role: role, camera: camera})
            return out
        }
        function test_enabled_rules_over_role_and_camera(data) {
            const w = harness_window
            set_role(w, data.role)
            set_camera(w, data.camera)
            const d = make(pairing_component)
            const existing = data.role === "full"
            const fresh = data.role === "no id"
            compare(find(d, "PairingCreateInvitation").enabled, existing)
            compare(find(d, "PairingApproveRequest").enabled, existing)
            compare(find(d, "PairingCreateRequest").enabled, fresh)
            compare(find(d, "PairingFinish").enabled, fresh)
            const choice = data.camera === "found"
            compare(find(d, "PairingCameraSelector").enabled, choice)
            compare(find(d, "PairingScan").enabled, choice)
            compare(find(d, "PairingRefreshCameras").enabled, data.camera === "found" || data.camera === "none")
            compare(find(d, "PairingRefreshCameras").text, data.camera === "finding" ? "Finding cameras\u2026" : "Refresh cameras")
            compare(find(d, "PairingStopCamera").enabled, data.camera === "active")
            verify(find(d, "PairingPaste").enabled)
            verify(find(d, "PairingClearPending").enabled)
            verify(find(d, "PairingClose").enabled)
        }

        function test_qr_parts_and_caption_data() {
            const out = []
            for (const active of [false, true])
                for (const text of ["", "ZPR1:frame"])
                    for (const count of [0, 1, 3])
                        out.push({tag: active + "/" + (text ? "text" : "none") + "/" + count, active: active, text: text, count: count})
            return out
        }
        function test_qr_parts_and_caption(data) {
            const w = harness_window
            w.camera_active = data.active
            w.pairing_qr_text = data.text
            w.pairing_qr_frame_count = data.count
            w.pairing_qr_caption = "Frame 1 of 3 \u00b7 enter every frame on the other device."
            const d = make(pairing_component)
            compare(find(d, "PairingQrCaption").text, data.active ? "Camera active \u2014 frame one QR code"
                    : data.text ? "Scan this QR or copy its signed payload" : "Pairing QR appears here")
            compare(find(d, "PairingCameraPreviewSlot").active, data.active)
            compare(find(d, "PairingQrImageSlot").active, !data.active && data.text.length > 0)
            compare(find(d, "PairingQrFrameLabelSlot").active, data.count > 1)
            compare(find(d, "PairingQrPagerSlot").active, data.count > 1)
            compare(find(d, "PairingQrCopySlot").active, data.text.length > 0)
            if (data.text.length > 0)
                compare(find(d, "PairingQrCopyButton").text, data.count > 1 ? "Copy this QR frame" : "Copy QR payload")
        }

        function test_pager_and_copy_follow_the_frame() {
            const d = make(pairing_component)
            ScreensDouble.show_frames(["f0", "f1", "f2"], 0)
            waitForRendering(d)
            const expect = (index, previous, next) => {
                compare(harness_window.pairing_qr_frame_index, index)
                compare(find(d, "PairingQrPrevious").enabled, previous, "previous at " + index)
                compare(find(d, "PairingQrNext").enabled, next, "next at " + index)
                compare(find(d, "PairingQrFrameLabel").text,
                        "Frame " + (index + 1) + " of 3 \u00b7 enter every frame on the other device.")
            }
            expect(0, false, true)
            mouseClick(find(d, "PairingQrNext"))
            expect(1, true, true)
            mouseClick(find(d, "PairingQrCopyButton"))
            mouseClick(find(d, "PairingQrNext"))
            expect(2, true, false)
            mouseClick(find(d, "PairingQrNext"))
            expect(2, true, false)
            mouseClick(find(d, "PairingQrPrevious"))
            expect(1, true, true)
            compare(ScreensDouble.calls(), [["show_next_qr_frame"], ["copy_pairing_payload", "f1"], ["show_next_qr_frame"],
                                           ["show_previous_qr_frame"]])
            // Two frames without a text: the pager, no copy button.
            harness_window.pairing_qr_text = ""
            harness_window.pairing_qr_frame_count = 2
            verify(find(d, "PairingQrPager"))
            compare(find(d, "PairingQrCopyButton"), null)
        }

        function test_payload_buttons_pass_the_raw_input() {
            const w = harness_window
            const d = make(pairing_component)
            mouseClick(find(d, "PairingFinish"))
            const area_input = find(d, "PairingPayloadInput")
            area_input.forceActiveFocus()
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_A)
            compare(w.pairing_input, " a")
            mouseClick(find(d, "PairingCreateRequest"))
            set_role(w, "full")
            mouseClick(find(d, "PairingApproveRequest"))
            mouseClick(find(d, "PairingCreateInvitation"))
            compare(ScreensDouble.calls(), [["finish_pairing", ""], ["create_pairing_request", " a"],
                                           ["approve_pairing_request", " a"], ["create_pairing_invitation"]])
            // A controller write replaces the text.
            w.pairing_input = "from the controller"
            compare(area_input.text, "from the controller")
        }

        function test_close_stops_the_camera_first() {
            harness_window.camera_active = true
            const d = make(pairing_component)
            let open_at_stop = false
            const on_call = (name) => { if (name === "stop_camera") open_at_stop = harness_window.pairing_dialog_open }
            ScreensDouble.called.connect(on_call)
            mouseClick(find(d, "PairingClose"))
            ScreensDouble.called.disconnect(on_call)
            compare(ScreensDouble.names(), ["stop_camera"])
            verify(open_at_stop)
            verify(!harness_window.pairing_dialog_open)
        }

        function test_camera_buttons_and_selector() {
            const w = harness_window
            set_camera(w, "found")
            ScreensDouble.set_camera_names(["Cam A", "Cam B"])
            w.selected_camera_index = 0
            const d = make(pairing_component)
            const selector = find(d, "PairingCameraSelector")
            compare(selector.currentText, "Cam A")
            // Device names are text: the open list shows markup as typed.
            ScreensDouble.set_camera_names(["<b>Cam A</b>", "Cam B"])
            selector.popup.open()
            tryVerify(() => selector.popup.opened)
            const entries = find_all(selector.popup.contentItem, "PairingCameraEntry", [])
            verify(entries.length >= 1)
            compare(entries[0].contentItem.textFormat, Text.PlainText)
            compare(entries[0].contentItem.text, "<b>Cam A</b>")
            selector.popup.close()
            ScreensDouble.set_camera_names(["Cam A", "Cam B"])
            w.selected_camera_index = 0
            compare(selector.currentText, "Cam A")
            w.selected_camera_index = 1
            compare(selector.currentText, "Cam B")
            mouseClick(find(d, "PairingRefreshCameras"))
            mouseClick(find(d, "PairingScan"))
            mouseClick(find(d, "PairingPaste"))
            mouseClick(find(d, "PairingClearPending"))
            compare(ScreensDouble.names(), ["refresh_cameras", "scan_qr_with_camera", "paste_pairing_payload",
                                           "clear_pending_pairing"])
            ScreensDouble.set_camera_names(["Refresh camera list"])
        }

        function test_paste_keys_go_through_the_window_data() {
            return [{tag: "ctrl+v", key: Qt.Key_V, modifiers: Qt.ControlModifier},
                    {tag: "shift+insert", key: Qt.Key_Insert, modifiers: Qt.ShiftModifier}]
        }
        function test_paste_keys_go_through_the_window(data) {
            const w = harness_window
            const d = make(pairing_component)
            const input = find(d, "PairingPayloadInput")
            input.forceActiveFocus()
            ScreensDouble.clipboard_text = "ZPR1:pasted"
            keyClick(data.key, data.modifiers)
            compare(ScreensDouble.names(), ["paste_pairing_payload"])
            compare(w.pairing_input, "ZPR1:pasted")
            compare(input.text, "ZPR1:pasted")
            // One byte over the limit: refused with its text, the input kept.
            ScreensDouble.clipboard_text = "x".repeat(1048577)
            keyClick(data.key, data.modifiers)
            compare(w.pairing_input, "ZPR1:pasted")
            compare(input.text, "ZPR1:pasted")
            compare(w.pairing_status, "The clipboard text is larger than a pairing payload can be; the input was left unchanged.")
            // A middle click pastes nothing.
            mouseClick(input, 5, 5, Qt.MiddleButton)
            compare(w.pairing_input, "ZPR1:pasted")
        }

        function test_card_and_buttons_fit_data() {
            return [{tag: "1000x800", w: 1000, h: 800}, {tag: "700x500", w: 700, h: 500}]
        }
        function test_card_and_buttons_fit(data) {
            harness_window.camera_refresh_running = true
            ScreensDouble.show_frames(["f0", "f1", "f2"], 1)
            const d = make(pairing_component)
            d.width = data.w
            d.height = data.h
            const card = find(d, "PairingCard")
            tryCompare(card, "x", (data.w - 820) / 2)
            compare(card.y, (data.h - 710) / 2)
            compare(card.width, 820)
            compare(card.height, 710)
            const names = ["PairingQrPrevious", "PairingQrNext", "PairingQrCopyButton", "PairingClose", "PairingCreateInvitation", "PairingCreateRequest", "PairingApproveRequest",
                           "PairingFinish", "PairingRefreshCameras", "PairingScan", "PairingStopCamera", "PairingPaste",
                           "PairingClearPending"]
            const rects = []
            for (const n of names) {
                const b = find(d, n)
                const r = b.mapToItem(card, 0, 0)
                compare(b.height, 38, n)
                verify(r.x >= 0 && r.y >= 0 && r.x + b.width <= 820 && r.y + b.height <= 710, n + " inside the card")
                verify(b.width >= 84, n + " at least 84 wide")
                verify(b.width >= b.implicitWidth, n + " holds its text")
                rects.push({n: n, x: r.x, y: r.y, w: b.width, h: b.height})
            }
            for (let i = 0; i < rects.length; ++i)
                for (let j = i + 1; j < rects.length; ++j) {
                    const a = rects[i], b = rects[j]
                    const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y
                    verify(apart, a.n + " and " + b.n + " do not overlap")
                }
            const input_panel = find(d, "PairingInputPanel")
            verify(input_panel.mapToItem(card, 0, 0).x + input_panel.width <= 820 - 22, "the input panel stays in the card")
            const frame = find(d, "PairingPayloadFrame")
            verify(frame.height > 200, "the payload frame takes the height left")
        }

        function test_hostile_texts_show_literally() {
            const hostile = "<img src=\"http://127.0.0.1:9/\"><b>x</b>\u202e\n"
            harness_window.pairing_status = hostile
            harness_window.pairing_qr_text = "t"
            harness_window.pairing_qr_frame_count = 3
            harness_window.pairing_qr_caption = hostile
            harness_window.pairing_input = hostile
            const d = make(pairing_component)
            for (const n of ["PairingStatus", "PairingQrFrameLabel"]) {
                compare(find(d, n).textFormat, Text.PlainText, n)
                compare(find(d, n).text, hostile, n)
            }
            compare(find(d, "PairingPayloadInput").textFormat, TextEdit.PlainText)
            compare(find(d, "PairingPayloadInput").text, hostile)
        }

        function test_backdrop_and_keys_reach_nothing_below() {
            const d = make(pairing_component)
            const import_button = find(d.panel, "ContactsImportCard")
            mouseClick(import_button)
            mouseWheel(import_button, 5, 5, 0, -120)
            find(d, "Dialog").forceActiveFocus()
            keyClick(Qt.Key_Escape)
            keyClick(Qt.Key_Return)
            compare(ScreensDouble.calls(), [])
            verify(harness_window.pairing_dialog_open)
        }

        // ---- Recovery

        function test_export_gate_data() {
            const out = []
            for (const id of [false, true])
                for (const authorized of [false, true])
                    for (const root of [false, true])
                        out.push({tag: id + "/" + authorized + "/" + root, id: id, authorized: authorized, root: root})
            return out
        }
        function test_export_gate(data) {
            const w = harness_window
            w.local_identity_id = data.id ? "ZZZ0-identity" : ""
            w.local_device_authorized = data.authorized
            w.root_key_available = data.root
            const d = make(recovery_component)
            const allowed = data.id && data.authorized && data.root
            compare(find(d, "RecoveryExport").enabled, allowed)
            mouseClick(find(d, "RecoveryExport"))
            compare(ScreensDouble.calls(), allowed ? [["export_recovery_file", "", "", ""]] : [])
        }

        function test_import_needs_a_raw_path_data() {
            return [{tag: "empty", path: "", enabled: false}, {tag: "space", path: " ", enabled: true}]
        }
        function test_import_needs_a_raw_path(data) {
            harness_window.recovery_file_path = data.path
            const d = make(recovery_component)
            compare(find(d, "RecoveryImport").enabled, data.enabled)
            compare(find(d, "RecoveryImport").danger, true)
        }

        function test_actions_carry_then_empty_the_passphrases() {
            const w = harness_window
            set_role(w, "full")
            const d = make(recovery_component)
            const boxes = find_all(d, "RecoveryPassphraseInput", [])
            compare(boxes.length, 2)
            const type_into = (input, text) => {
                input.forceActiveFocus()
                for (const c of text)
                    keyClick(c)
            }
            find(d, "RecoveryPathInput").forceActiveFocus()
            keyClick("p")
            type_into(boxes[0], "abc")
            type_into(boxes[1], "abd")
            compare(w.recovery_file_path, "p")
            mouseClick(find(d, "RecoveryExport"))
            compare(ScreensDouble.calls(), [["export_recovery_file", "p", "abc", "abd"]])
            compare(w.recovery_passphrase, "")
            compare(w.recovery_passphrase_confirmation, "")
            compare(boxes[0].text, "")
            compare(boxes[1].text, "")
            // The emptied inputs hold no undo step back to the passphrase.
            boxes[0].forceActiveFocus()
            keyClick(Qt.Key_Z, Qt.ControlModifier)
            compare(boxes[0].text, "")
            type_into(boxes[0], "xyz")
            type_into(boxes[1], "ignored")
            ScreensDouble.clear()
            mouseClick(find(d, "RecoveryImport"))
            compare(ScreensDouble.calls(), [["import_recovery_file", "p", "xyz"]])
            compare(w.recovery_passphrase, "")
            compare(w.recovery_passphrase_confirmation, "")
            // Close empties the passphrases and keeps the path and the status.
            type_into(boxes[0], "again")
            w.recovery_status = "kept"
            ScreensDouble.clear()
            mouseClick(find(d, "RecoveryClose"))
            verify(!w.recovery_dialog_open)
            compare(w.recovery_passphrase, "")
            compare(w.recovery_file_path, "p")
            compare(w.recovery_status, "kept")
            compare(ScreensDouble.calls(), [])
        }

        function test_passphrase_shows_one_dot_a_character_and_copies_nothing() {
            const d = make(recovery_component)
            const input = find(d, "RecoveryPassphraseInput")
            harness_window.recovery_passphrase = "\u00e9\u20aca"
            compare(input.text, "\u00e9\u20aca")
            compare(input.displayText, "\u25cf\u25cf\u25cf")
            compare(input.echoMode, TextInput.Password)
            input.forceActiveFocus()
            keyClick(Qt.Key_A, Qt.ControlModifier)
            compare(input.selectedText, "")
            input.select(0, 3)
            keyClick(Qt.Key_X, Qt.ControlModifier)
            compare(harness_window.recovery_passphrase, "\u00e9\u20aca", "cut takes nothing out")
            verify(!input.selectByMouse)
        }

        function test_pickers() {
            const d = make(recovery_component)
            mouseClick(find(d, "RecoverySaveAs"))
            mouseClick(find(d, "RecoveryBrowse"))
            compare(ScreensDouble.names(), ["choose_recovery_export_path", "browse_recovery_file"])
            harness_window.recovery_file_path = "/tmp/chosen"
            compare(find(d, "RecoveryPathInput").text, "/tmp/chosen")
        }

        function test_recovery_card_and_backdrop() {
            const d = make(recovery_component)
            d.width = 500
            d.height = 400
            const card = find(d, "RecoveryCard")
            tryCompare(card, "x", (500 - 600) / 2)
            compare(card.y, (400 - 530) / 2)
            d.width = 1000
            d.height = 800
            tryCompare(card, "x", 200)
            const import_button = find(d.panel, "ContactsImportCard")
            mouseClick(import_button)
            compare(ScreensDouble.calls(), [])
            const row = find(d, "RecoveryExport").mapToItem(card, 0, 0)
            compare(row.y + 38, 530 - 22)
        }
    }
}
