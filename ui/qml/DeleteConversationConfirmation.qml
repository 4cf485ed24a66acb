import QtQuick
import Zantle

ConfirmationCard {
    id: confirmation
    objectName: "DeleteConversationConfirmation"

    required property MainWindow win
    // The conversation the card was opened for: "Delete here" acts on it even when the open contact
    // changed while the card was up.
    property int captured_contact_id: -1

    Component.onCompleted: captured_contact_id = win.current_contact_id

    card_width: 430
    card_height: 200
    title: "Delete conversation?"
    body: "Delete this conversation and its local MLS state from this PC? Copies on other devices cannot be recalled."
    confirm_text: "Delete here"
    confirm_danger: true
    onCancelled: confirmation.win.delete_conversation_confirmation_open = false
    onConfirmed: {
        const w = confirmation.win
        w.delete_conversation(confirmation.captured_contact_id)
        w.delete_conversation_confirmation_open = false
    }
}
