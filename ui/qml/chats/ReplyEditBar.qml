import QtQuick
import QtQuick.Layouts
import Zantle

// Shown while a message is selected: send the composer's text as a reply to it or as its new text,
// or drop the selection. The bar checks nothing; the handler decides and clears.
RowLayout {
    id: bar
    objectName: "ReplyEditBar"

    required property MainWindow win

    spacing: 0
    implicitHeight: 38
    Accessible.ignored: true

    ActionButton {
        objectName: "ReplyEditBarReply"
        text: "Reply"
        Layout.fillWidth: true
        onClicked: bar.win.message_action("reply", bar.win.selected_message_id, bar.win.current_contact_id,
                                          bar.win.composer_text)
    }
    ActionButton {
        objectName: "ReplyEditBarEdit"
        text: "Edit message"
        Layout.fillWidth: true
        onClicked: bar.win.message_action("edit", bar.win.selected_message_id, bar.win.current_contact_id,
                                          bar.win.composer_text)
    }
    ActionButton {
        objectName: "ReplyEditBarCancel"
        text: "Cancel"
        Layout.fillWidth: true
        onClicked: bar.win.selected_message_id = ""
    }
}
