import QtQuick
import Zantle

// Copies the text of the frame shown (only that frame when there are several).
ActionButton {
    id: copy
    objectName: "PairingQrCopyButton"

    required property MainWindow win

    width: 406
    height: 38
    text: copy.win.pairing_qr_frame_count > 1 ? "Copy this QR frame" : "Copy QR payload"
    onClicked: copy.win.copy_pairing_payload(copy.win.pairing_qr_text)
}
