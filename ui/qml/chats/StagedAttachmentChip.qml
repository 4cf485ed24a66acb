import QtQuick
import Zantle

// The file staged for the open conversation and the way to drop it. A name too wide for the row is
// shortened in the middle, so "Remove file" always stays in reach.
Item {
    id: chip
    objectName: "StagedAttachmentChip"

    required property MainWindow win

    implicitWidth: name.implicitWidth + remove.implicitWidth
    implicitHeight: 38
    Accessible.ignored: true

    Text {
        id: name
        objectName: "StagedFileName"
        width: Math.max(0, chip.width - remove.width)
        height: chip.height
        text: chip.win.staged_file_label.replace(/[\r\n\u2028\u2029\u0085\u000b\u000c]+/g, " ")
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        maximumLineCount: 1
        elide: Text.ElideMiddle
        verticalAlignment: Text.AlignVCenter
        color: "#252a31"
        Accessible.name: chip.win.staged_file_label
    }
    ActionButton {
        id: remove
        objectName: "RemoveFileButton"
        x: name.width
        width: Math.max(implicitWidth, chip.width - name.implicitWidth)
        text: "Remove file"
        onClicked: chip.win.remove_attachment(chip.win.current_contact_id)
    }
}
