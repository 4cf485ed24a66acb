import QtQuick
import QtQuick.Layouts

// What the contacts panel shows instead of the list while the book holds no contact: two centred
// grey lines. The pair is centred vertically; in a slot too short it starts at the top and may run
// past the bottom.
Item {
    id: empty
    objectName: "ContactsEmptyState"

    readonly property real block_height: title.implicitHeight + 8 + hint.implicitHeight

    implicitWidth: Math.max(title.implicitWidth, 272)
    implicitHeight: block_height
    Layout.minimumHeight: block_height
    Layout.preferredHeight: block_height
    Layout.fillHeight: true
    Accessible.ignored: true

    Text {
        id: title
        objectName: "ContactsEmptyTitle"
        y: Math.max(0, (empty.height - empty.block_height) / 2)
        width: 272
        text: "No contacts yet"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
        font.pixelSize: 13
        color: "#6f7781"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: hint
        objectName: "ContactsEmptyHint"
        y: title.y + title.implicitHeight + 8
        width: 272
        text: "Add someone to begin your address book."
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: 10
        color: "#9097a0"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
