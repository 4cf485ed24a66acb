import QtQuick
import Zantle

// The top row of an open conversation: the shield and security text ("Brisel · secured" only when the
// contact is verified and the session active), "Typing…" while the peer types, and "Delete
// conversation", which only opens the window's confirmation. Each element is centred on the row's
// height: at its top edge they read as cut off by the window's edge.
Rectangle {
    id: header
    objectName: "ConversationHeader"

    required property MainWindow win

    readonly property bool secured: win.secure_session_active && win.contact_verified

    implicitHeight: 58
    height: 58
    color: "#ffffff"
    Accessible.ignored: true

    Image {
        objectName: "ConversationHeaderShield"
        x: 18
        y: Math.round((header.height - height) / 2)
        width: 19
        height: 19
        sourceSize.width: 38
        sourceSize.height: 38
        source: header.secured ? "qrc:/Zantle/icons/shield_trusted.svg" : "qrc:/Zantle/icons/shield_untrusted.svg"
        Accessible.role: Accessible.Graphic
        Accessible.name: ""
    }
    Text {
        objectName: "SecurityText"
        x: 18 + 19 + 9
        y: 0
        height: 58
        verticalAlignment: Text.AlignVCenter
        text: !header.win.contact_verified ? "Insecure \u00b7 identity not verified"
              : header.win.secure_session_active ? "Brisel \u00b7 secured" : "Securing conversation\u2026"
        textFormat: Text.PlainText
        font.pixelSize: 12
        font.weight: 650
        color: header.secured ? "#287a46" : "#b4232d"
    }
    Loader {
        id: typing
        x: delete_button.x - 9 - width
        y: 0
        active: header.win.peer_is_typing
        visible: active
        sourceComponent: TypingIndicator {}
    }
    ActionButton {
        id: delete_button
        objectName: "DeleteConversationButton"
        x: header.width - 18 - width
        y: Math.round((header.height - height) / 2)
        height: 38
        text: "Delete conversation"
        icon: "qrc:/Zantle/icons/trash.svg"
        show_icon: true
        enabled: header.win.secure_session_active || header.win.message_rows.count > 0
        onClicked: {
            const w = header.win
            w.pending_delete_contact_name = w.selected_contact_name
            w.delete_conversation_confirmation_open = true
        }
    }
}
