import QtQuick
import Zantle
import QtQuick.Controls.Basic

// The open conversation: header, messages and the status line. The chats surfaces build its rows,
// banner and composer.
Item {
    id: view
    objectName: "ConversationView"

    required property MainWindow win

    Column {
        x: 24
        y: 20
        spacing: 8
        Text {
            text: view.win.selected_contact_name
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.weight: 700
            color: "#20242a"
        }
        Text {
            objectName: "ConversationStatus"
            text: view.win.conversation_status
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: "#737c86"
        }
        ActionButton {
            objectName: "DeleteConversationButton"
            text: "Delete conversation"
            onClicked: {
                view.win.pending_delete_contact_name = view.win.selected_contact_name
                view.win.delete_conversation_confirmation_open = true
            }
        }
    }
    ListView {
        objectName: "MessageList"
        x: 24
        y: 120
        width: parent.width - 48
        height: parent.height - 140
        clip: true
        model: view.win.message_rows
        Accessible.role: Accessible.List
        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AsNeeded
            visible: size < 1.0
        }
        delegate: Item {
            id: message
            required property var model
            width: ListView.view.width
            height: body.implicitHeight + 8
            Text {
                id: body
                width: parent.width
                text: message.model.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: "#20242a"
            }
        }
    }
}
