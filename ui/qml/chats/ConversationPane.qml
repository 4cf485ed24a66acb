import QtQuick
import Zantle

// The right-hand column of the chats section: a rule, then the placeholder while no conversation is
// open, else the open conversation.
Item {
    id: pane
    objectName: "ConversationPane"

    required property MainWindow win

    Accessible.ignored: true

    Rectangle {
        width: pane.width
        height: 1
        color: "#e2e5e9"
        Accessible.ignored: true
    }
    Loader {
        y: 1
        width: pane.width
        height: Math.max(0, pane.height - 1)
        active: pane.win.current_contact_id < 0
        visible: active
        sourceComponent: ConversationPlaceholder {}
    }
    Loader {
        y: 1
        width: pane.width
        height: Math.max(0, pane.height - 1)
        active: pane.win.current_contact_id >= 0
        visible: active
        sourceComponent: ConversationView {
            win: pane.win
        }
    }
}
