import QtQuick

// The address book page while contacts exist and none is chosen: two centred lines.
Item {
    id: prompt
    objectName: "ChooseContactPrompt"

    readonly property real block_height: title.implicitHeight + 8 + hint.implicitHeight

    implicitWidth: Math.max(title.implicitWidth, hint.implicitWidth)
    implicitHeight: block_height
    Accessible.ignored: true

    Text {
        id: title
        objectName: "ChooseContactTitle"
        y: Math.max(0, (prompt.height - prompt.block_height) / 2)
        width: prompt.width
        text: "Choose a contact"
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
        font.pixelSize: 18
        font.weight: 650
        color: "#20242a"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: hint
        objectName: "ChooseContactHint"
        y: title.y + title.implicitHeight + 8
        width: prompt.width
        text: "Select a name from the address book."
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
        font.pixelSize: 12
        color: "#737c86"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
