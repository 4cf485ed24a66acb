import QtQuick

// The conversation pane while no conversation is open.
Item {
    id: placeholder
    objectName: "ConversationPlaceholder"

    Accessible.ignored: true

    Column {
        width: placeholder.width
        y: Math.max(0, (placeholder.height - implicitHeight) / 2)
        spacing: 8

        Text {
            objectName: "ConversationPlaceholderTitle"
            width: parent.width
            text: "Zantle"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 20
            font.weight: 700
            color: "#20242a"
        }
        Text {
            objectName: "ConversationPlaceholderMessage"
            width: parent.width
            text: "Select a conversation or import a verified Zantle contact card."
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            font.pixelSize: 12
            color: "#737c86"
        }
    }
}
