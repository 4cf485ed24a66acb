import QtQuick
import QtQuick.Layouts
import Zantle

// "Previous QR" and "Next QR" over a payload of several frames; the controller keeps the index.
RowLayout {
    id: pager
    objectName: "PairingQrPager"

    required property MainWindow win

    width: 406
    height: 38
    spacing: 8

    ActionButton {
        objectName: "PairingQrPrevious"
        Layout.fillWidth: true
        // Equal halves of the row.
        Layout.preferredWidth: 1
        text: "Previous QR"
        enabled: pager.win.pairing_qr_frame_index > 0
        onClicked: pager.win.show_previous_qr_frame()
    }
    ActionButton {
        objectName: "PairingQrNext"
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        text: "Next QR"
        enabled: pager.win.pairing_qr_frame_count > pager.win.pairing_qr_frame_index + 1
        onClicked: pager.win.show_next_qr_frame()
    }
}
