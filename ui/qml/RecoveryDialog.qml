import QtQuick
import QtQuick.Layouts
import Zantle

// "Encrypted recovery": a recovery file path with its two pickers, the passphrase and its
// confirmation, the status line, "Export encrypted file" and "Import and replace local data". The
// dialog checks nothing itself: the handlers do. Both passphrases are emptied after each action and
// on Close; the inputs never show, copy or expose them. Keys typed here stay here; the backdrop
// below takes every pointer event outside the card.
FocusScope {
    id: dialog
    objectName: "RecoveryDialog"

    required property MainWindow win
    readonly property bool can_export: dialog.win.local_identity_id.length > 0 && dialog.win.local_device_authorized
                                       && dialog.win.root_key_available

    Keys.onPressed: (event) => { event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab }
    Keys.onReleased: (event) => { event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab }

    function empty_passphrases(w) {
        w.recovery_passphrase = ""
        w.recovery_passphrase_confirmation = ""
    }

    Rectangle {
        id: card
        objectName: "RecoveryCard"
        width: 600
        height: 530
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
            spacing: 12

            RowLayout {
                Layout.preferredWidth: 556
                spacing: 0
                Text {
                    Layout.alignment: Qt.AlignTop
                    text: "Encrypted recovery"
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
                    objectName: "RecoveryClose"
                    Layout.alignment: Qt.AlignTop
                    text: "Close"
                    onClicked: {
                        const w = dialog.win
                        w.recovery_dialog_open = false
                        dialog.empty_passphrases(w)
                    }
                }
            }
            Text {
                Layout.preferredWidth: 556
                text: "Export includes your root signing key and contact data inside an Argon2id and XChaCha20-Poly1305 encrypted file. Import replaces this device's local identity and address-book data, then creates a fresh device key."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: "#626b76"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RecoveryFieldLabel {
                text: "Recovery file path"
            }
            RowLayout {
                Layout.preferredWidth: 556
                Layout.preferredHeight: 40
                spacing: 8
                RecoveryInputBox {
                    id: path_box
                    objectName: "RecoveryPathBox"
                    Layout.fillWidth: true
                    text: dialog.win.recovery_file_path
                    onEdited: (value) => dialog.win.recovery_file_path = value
                }
                ActionButton {
                    objectName: "RecoverySaveAs"
                    Layout.alignment: Qt.AlignTop
                    text: "Save as\u2026"
                    onClicked: dialog.win.choose_recovery_export_path()
                }
                ActionButton {
                    objectName: "RecoveryBrowse"
                    Layout.alignment: Qt.AlignTop
                    text: "Browse\u2026"
                    onClicked: dialog.win.browse_recovery_file()
                }
            }
            RecoveryFieldLabel {
                text: "Recovery passphrase (at least 16 bytes)"
            }
            RecoveryInputBox {
                objectName: "RecoveryPassphraseBox"
                Layout.preferredWidth: 556
                secret: true
                text: dialog.win.recovery_passphrase
                onEdited: (value) => dialog.win.recovery_passphrase = value
            }
            RecoveryFieldLabel {
                text: "Confirm passphrase for export"
            }
            RecoveryInputBox {
                objectName: "RecoveryConfirmationBox"
                Layout.preferredWidth: 556
                secret: true
                text: dialog.win.recovery_passphrase_confirmation
                onEdited: (value) => dialog.win.recovery_passphrase_confirmation = value
            }
            Text {
                objectName: "RecoveryStatus"
                Layout.preferredWidth: 556
                text: dialog.win.recovery_status
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 11
                color: "#626b76"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                Layout.fillHeight: true
            }
            RowLayout {
                Layout.preferredWidth: 556
                Layout.preferredHeight: 38
                Layout.maximumHeight: 38
                spacing: 8
                Item {
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "RecoveryExport"
                    text: "Export encrypted file"
                    enabled: dialog.can_export
                    onClicked: {
                        const w = dialog.win
                        w.export_recovery_file(w.recovery_file_path, w.recovery_passphrase,
                                               w.recovery_passphrase_confirmation)
                        dialog.empty_passphrases(w)
                    }
                }
                ActionButton {
                    objectName: "RecoveryImport"
                    text: "Import and replace local data"
                    danger: true
                    enabled: dialog.win.recovery_file_path.length > 0
                    onClicked: {
                        const w = dialog.win
                        w.import_recovery_file(w.recovery_file_path, w.recovery_passphrase)
                        dialog.empty_passphrases(w)
                    }
                }
            }
        }
    }
}
