import QtQuick
import Zantle

// One contact in the new chat dialog: the mark and the name; a click asks for the contact to be
// ticked or unticked, and the look follows only the rebuilt rows.
Rectangle {
    id: row
    objectName: "RecipientRowView"

    required property MainWindow win
    required property int index
    required property string name
    required property int contact_id
    required property bool selected

    width: ListView.view ? ListView.view.width : 436
    height: 48
    radius: 6
    color: selected ? "#eef3fb" : "#ffffff"
    Accessible.ignored: true

    Text {
        objectName: "RecipientMark"
        x: 10
        y: 10
        width: 24
        height: 28
        text: row.selected ? "\u2713" : "\u25cb"
        textFormat: Text.PlainText
        color: "#3a76f0"
    }
    ElidedLine {
        objectName: "RecipientName"
        x: 34
        y: 10
        width: Math.max(0, row.width - 44)
        height: 28
        value: row.name
        color: "#20242a"
    }
    MouseArea {
        anchors.fill: parent
        Accessible.ignored: true
        onClicked: row.win.toggle_recipient(row.contact_id)
    }
}
