import QtQuick
import Zantle

// Stand-in for the dialog of another surface: a card with its title and a way out, until that
// surface's component takes its place.
Item {
    id: dialog
    objectName: "PairingDialog"

    required property MainWindow win

    Rectangle {
        width: 420
        height: 160
        x: (dialog.width - width) / 2
        y: (dialog.height - height) / 2
        color: "#FFFFFF"
        border.width: 1
        border.color: "#D9DEE5"
        radius: 9
        Text {
            x: 22
            y: 22
            text: "Pair a device"
            textFormat: Text.PlainText
            font.pixelSize: 19
            font.weight: 700
            color: "#20242A"
        }
        ActionButton {
            objectName: "PairingDialogClose"
            x: parent.width - width - 22
            y: parent.height - height - 22
            text: "Close"
            onClicked: dialog.win.pairing_dialog_open = false
        }
    }
}
