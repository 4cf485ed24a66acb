import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zantle

// The pairing dialog's right panel: the camera choice, the payload text (a pasted or scanned JSON
// payload or one QR frame) and the scan, stop, paste and clear buttons, in two rows of two so the
// panel fits beside the 430 px QR panel.
Rectangle {
    id: panel
    objectName: "PairingInputPanel"

    required property MainWindow win
    readonly property bool camera_busy: panel.win.camera_active || panel.win.camera_refresh_running
    readonly property bool camera_choice: !camera_busy && panel.win.cameras_available

    color: "#fafbfc"
    border.width: 1
    border.color: "#e0e4e9"
    radius: 6
    Accessible.ignored: true

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            Layout.fillWidth: true
            text: "Paste a JSON payload or one QR frame at a time"
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            font.pixelSize: 11
            font.weight: 600
            color: "#59626d"
            Accessible.role: Accessible.StaticText
            Accessible.name: "Paste a JSON payload or one QR frame at a time"
        }
        RowLayout {
            objectName: "PairingCameraRow"
            Layout.fillWidth: true
            spacing: 7
            ComboBox {
                id: selector
                objectName: "PairingCameraSelector"
                Layout.fillWidth: true
                Layout.minimumWidth: 160
                Layout.preferredHeight: Math.max(32, implicitHeight)
                model: panel.win.camera_names
                currentIndex: panel.win.selected_camera_index
                enabled: panel.camera_choice
                onActivated: (index) => panel.win.selected_camera_index = index
                // Camera names come from the devices: the list shows them as plain text.
                delegate: ItemDelegate {
                    id: camera_entry
                    required property int index
                    required property string modelData
                    objectName: "PairingCameraEntry"
                    width: selector.width
                    highlighted: selector.highlightedIndex === camera_entry.index
                    contentItem: Text {
                        text: camera_entry.modelData
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 12
                        color: "#20242a"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            ActionButton {
                objectName: "PairingRefreshCameras"
                text: panel.win.camera_refresh_running ? "Finding cameras\u2026" : "Refresh cameras"
                enabled: !panel.camera_busy
                onClicked: panel.win.refresh_cameras()
            }
        }
        PairingPayloadArea {
            win: panel.win
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        GridLayout {
            objectName: "PairingInputButtons"
            Layout.fillWidth: true
            columns: 2
            rowSpacing: 7
            columnSpacing: 7
            ActionButton {
                objectName: "PairingScan"
                Layout.fillWidth: true
                text: "Scan QR with camera"
                enabled: panel.camera_choice
                onClicked: panel.win.scan_qr_with_camera()
            }
            ActionButton {
                objectName: "PairingStopCamera"
                Layout.fillWidth: true
                text: "Stop camera"
                enabled: panel.win.camera_active
                onClicked: panel.win.stop_camera()
            }
            ActionButton {
                objectName: "PairingPaste"
                Layout.fillWidth: true
                text: "Paste"
                onClicked: panel.win.paste_pairing_payload()
            }
            ActionButton {
                objectName: "PairingClearPending"
                Layout.fillWidth: true
                text: "Clear pending"
                onClicked: panel.win.clear_pending_pairing()
            }
        }
    }
}
