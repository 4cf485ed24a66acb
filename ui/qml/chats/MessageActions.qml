import QtQuick
import QtQuick.Layouts
import Zantle

// The buttons at the foot of a bubble. "Reply" and "♥" always; the others only while the message and
// the settings allow them, each created and destroyed with its condition. Arguments are read at the
// click.
RowLayout {
    id: actions
    objectName: "MessageActions"

    required property MainWindow win
    required property string message_id
    required property string attachment_id
    required property bool outgoing
    required property bool attachment_complete

    spacing: 5
    Accessible.ignored: true

    ActionButton {
        objectName: "ReplyButton"
        text: "Reply"
        Layout.fillWidth: true
        onClicked: {
            actions.win.selected_message_id = actions.message_id
            actions.win.conversation_status = "Reply selected. Write your reply below."
        }
    }
    ActionButton {
        objectName: "HeartButton"
        text: "\u2665"
        Layout.fillWidth: true
        onClicked: actions.win.message_action("reaction", actions.message_id, actions.win.current_contact_id, "\u2665")
    }
    Loader {
        active: !actions.outgoing && actions.win.read_receipts_enabled
        visible: active
        Layout.fillWidth: true
        Layout.minimumWidth: 84
        sourceComponent: ActionButton {
            objectName: "MarkReadButton"
            text: "Mark read"
            onClicked: actions.win.message_action("read", actions.message_id, actions.win.current_contact_id, "")
        }
    }
    Loader {
        active: actions.outgoing
        visible: active
        Layout.fillWidth: true
        Layout.minimumWidth: 84
        sourceComponent: ActionButton {
            objectName: "EditMessageButton"
            text: "Edit"
            onClicked: {
                actions.win.selected_message_id = actions.message_id
                actions.win.conversation_status = "Edit selected. Write the replacement, then choose Edit message."
            }
        }
    }
    Loader {
        active: actions.outgoing
        visible: active
        Layout.fillWidth: true
        Layout.minimumWidth: 84
        sourceComponent: ActionButton {
            objectName: "DeleteMessageButton"
            text: "Delete"
            onClicked: actions.win.message_action("delete", actions.message_id, actions.win.current_contact_id, "")
        }
    }
    Loader {
        active: actions.attachment_complete
        visible: active
        Layout.fillWidth: true
        Layout.minimumWidth: 84
        sourceComponent: ActionButton {
            objectName: "SaveFileButton"
            text: "Save file\u2026"
            onClicked: actions.win.save_attachment(actions.win.current_contact_id, actions.attachment_id)
        }
    }
    Loader {
        active: actions.attachment_complete
        visible: active
        Layout.fillWidth: true
        Layout.minimumWidth: 84
        sourceComponent: ActionButton {
            objectName: "PreviewAttachmentButton"
            text: "Preview"
            onClicked: actions.win.preview_attachment(actions.win.current_contact_id, actions.attachment_id)
        }
    }
}
