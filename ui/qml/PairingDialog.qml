import QtQuick
import QtQuick.Layouts
import Zantle

// "Pair a device": the four pairing steps as buttons, the QR panel (what this device shows, or the
// camera while it scans) and the input panel (camera choice, the pasted or scanned payload). A pure
// view of the window's pairing properties; every action is a window callback. Keys typed here stay
// here; the backdrop below takes every pointer event outside the card. Only "Close" closes it.
FocusScope {
    id: dialog
    objectName: "PairingDialog"

    required property MainWindow win
    readonly property bool has_identity: dialog.win.local_identity_id.length > 0
    // The existing device: an identity, listed active in its verified roster, with the root key here.
    readonly property bool existing_device: has_identity && dialog.win.local_device_authorized
                                            && dialog.win.root_key_available
    readonly property bool new_device: !has_identity

    Keys.onPressed: (event) => { event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab }
    Keys.onReleased: (event) => { event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab }

    Rectangle {
        id: card
        objectName: "PairingCard"
        width: 820
        height: 710
        x: (dialog.width - width) / 2
        y: (dialog.height - height) / 2
        color: "#ffffff"
        border.width: 1
        border.color: "#d9dee5"
        radius: 9
        Accessible.ignored: true

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => { wheel.accepted = true }
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 22
            spacing: 10

            RowLayout {
                objectName: "PairingHeader"
                Layout.preferredWidth: 776
                Layout.preferredHeight: 38
                Layout.maximumHeight: 38
                spacing: 0
                Text {
                    Layout.alignment: Qt.AlignTop
                    text: "Pair a device"
                    textFormat: Text.PlainText
                    font.pixelSize: 19
                    font.weight: 700
                    color: "#20242a"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item {
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "PairingClose"
                    Layout.alignment: Qt.AlignTop
                    text: "Close"
                    onClicked: {
                        // The scan stops before the dialog goes; the window is read first.
                        const w = dialog.win
                        w.stop_camera()
                        w.pairing_dialog_open = false
                    }
                }
            }
            Text {
                objectName: "PairingStatus"
                Layout.preferredWidth: 776
                Layout.fillHeight: true
                verticalAlignment: Text.AlignTop
                text: dialog.win.pairing_status
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: "#626b76"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                objectName: "PairingActionRow"
                Layout.preferredWidth: 776
                Layout.preferredHeight: 38
                Layout.maximumHeight: 38
                spacing: 7
                ActionButton {
                    objectName: "PairingCreateInvitation"
                    Layout.fillWidth: true
                    text: "Create invitation QR"
                    enabled: dialog.existing_device
                    onClicked: dialog.win.create_pairing_invitation()
                }
                ActionButton {
                    objectName: "PairingCreateRequest"
                    Layout.fillWidth: true
                    text: "Create request from input"
                    enabled: dialog.new_device
                    onClicked: dialog.win.create_pairing_request(dialog.win.pairing_input)
                }
                ActionButton {
                    objectName: "PairingApproveRequest"
                    Layout.fillWidth: true
                    text: "Approve request"
                    enabled: dialog.existing_device
                    onClicked: dialog.win.approve_pairing_request(dialog.win.pairing_input)
                }
                ActionButton {
                    objectName: "PairingFinish"
                    Layout.fillWidth: true
                    text: "Finish pairing"
                    enabled: dialog.new_device
                    onClicked: dialog.win.finish_pairing(dialog.win.pairing_input)
                }
            }
            RowLayout {
                objectName: "PairingContentRow"
                Layout.preferredWidth: 776
                Layout.preferredHeight: 420
                Layout.minimumHeight: 420
                Layout.maximumHeight: 420
                spacing: 8
                PairingQrPanel {
                    win: dialog.win
                    Layout.preferredWidth: 430
                    Layout.minimumWidth: 430
                    Layout.maximumWidth: 430
                    Layout.fillHeight: true
                }
                PairingInputPanel {
                    win: dialog.win
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                }
            }
            Text {
                objectName: "PairingNote"
                Layout.preferredWidth: 776
                Layout.fillHeight: true
                verticalAlignment: Text.AlignTop
                text: "Pairing transfers public signing and encryption keys plus a root-signed, device-encrypted sync-key envelope. Private device keys stay in protected local storage; the root private key is never transferred."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 10
                color: "#737c86"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}
