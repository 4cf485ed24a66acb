import QtQuick
import Zantle

// The one-to-one conversation area: "Zantle" while no conversation is open, else the conversation
// view (the chats surfaces' ConversationView).
Item {
    id: pane
    objectName: "ConversationPane"

    required property MainWindow win

    Loader {
        anchors.centerIn: parent
        active: pane.win.current_contact_id < 0
        visible: active
        sourceComponent: EmptyState {
            title: "Zantle"
            hint: "Select a conversation or import a verified Zantle contact card."
            title_size: 20
            title_weight: 700
            title_color: "#20242a"
            hint_size: 12
            hint_color: "#737c86"
            text_width: 360
        }
    }
    Loader {
        anchors.fill: parent
        active: pane.win.current_contact_id >= 0
        visible: active
        sourceComponent: ConversationView { win: pane.win }
    }
}
