import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import Zantle

// The pairing dialog's left panel: its caption, then the camera preview while a scan runs or the
// shown frame's code, the frame label and pager while the payload has several frames, and the copy
// button while a frame is shown. Absent elements take no room.
Rectangle {
    id: panel
    objectName: "PairingQrPanel"

    required property MainWindow win
    readonly property int frame_count: panel.win.pairing_qr_frame_count
    readonly property bool has_text: panel.win.pairing_qr_text.length > 0

    color: "#fafbfc"
    border.width: 1
    border.color: "#e0e4e9"
    radius: 6
    Accessible.ignored: true

    // Only the window's own image provider may feed these images.
    function zantle_image(source) {
        const s = String(source)
        return s.startsWith("image://zantle/") ? s : ""
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            objectName: "PairingQrCaption"
            Layout.preferredWidth: 406
            Layout.fillHeight: true
            verticalAlignment: Text.AlignTop
            text: panel.win.camera_active ? "Camera active \u2014 frame one QR code"
                  : panel.has_text ? "Scan this QR or copy its signed payload" : "Pairing QR appears here"
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            font.pixelSize: 11
            font.weight: 600
            color: "#59626d"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "PairingCameraPreviewSlot"
            active: panel.win.camera_active
            visible: active
            Layout.preferredWidth: 320
            Layout.minimumWidth: 320
            Layout.maximumWidth: 320
            Layout.preferredHeight: 240
            Layout.minimumHeight: 240
            Layout.maximumHeight: 240
            sourceComponent: Image {
                objectName: "PairingCameraPreview"
                width: 320
                height: 240
                source: panel.zantle_image(panel.win.camera_frame)
                sourceSize.width: 320 * Screen.devicePixelRatio
                sourceSize.height: 240 * Screen.devicePixelRatio
                // Each preview frame has its own source; keeping them would only fill the cache.
                cache: false
                smooth: true
                Accessible.role: Accessible.Graphic
                Accessible.name: ""
            }
        }
        Loader {
            objectName: "PairingQrImageSlot"
            active: !panel.win.camera_active && panel.has_text
            visible: active
            Layout.preferredWidth: 240
            Layout.minimumWidth: 240
            Layout.maximumWidth: 240
            Layout.preferredHeight: 240
            Layout.minimumHeight: 240
            Layout.maximumHeight: 240
            sourceComponent: Image {
                objectName: "PairingQrImage"
                width: 240
                height: 240
                source: panel.zantle_image(panel.win.pairing_qr_image)
                // The code is drawn at the box's device pixels, smoothly, so dense codes stay readable.
                sourceSize.width: 240 * Screen.devicePixelRatio
                sourceSize.height: 240 * Screen.devicePixelRatio
                smooth: true
                Accessible.role: Accessible.Graphic
                Accessible.name: ""
            }
        }
        Loader {
            objectName: "PairingQrFrameLabelSlot"
            active: panel.frame_count > 1
            visible: active
            Layout.preferredWidth: 406
            Layout.fillHeight: true
            sourceComponent: Text {
                objectName: "PairingQrFrameLabel"
                width: 406
                verticalAlignment: Text.AlignTop
                horizontalAlignment: Text.AlignHCenter
                text: panel.win.pairing_qr_caption
                textFormat: Text.PlainText
                wrapMode: Text.NoWrap
                font.pixelSize: 10
                color: "#737c86"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Loader {
            objectName: "PairingQrPagerSlot"
            active: panel.frame_count > 1
            visible: active
            Layout.preferredWidth: 406
            Layout.preferredHeight: 38
            Layout.maximumHeight: 38
            sourceComponent: PairingQrPager { win: panel.win }
        }
        Loader {
            objectName: "PairingQrCopySlot"
            active: panel.has_text
            visible: active
            Layout.preferredWidth: 406
            Layout.preferredHeight: 38
            Layout.maximumHeight: 38
            sourceComponent: PairingQrCopyButton { win: panel.win }
        }
    }
}
