import QtQuick
import Zantle

ConfirmationCard {
    id: confirmation
    objectName: "NewIdentityConfirmation"

    required property MainWindow win

    card_width: 480
    card_height: 238
    title: "Create a new Zantle identity?"
    body: "This replaces the identity on this device. Contacts will need your new Zantle ID and must verify it. Old copies of the previous key cannot be recalled or invalidated by this action."
    confirm_text: "Create new identity"
    confirm_danger: true
    onCancelled: confirmation.win.new_identity_confirmation_open = false
    onConfirmed: {
        const w = confirmation.win
        w.replace_identity()
        w.new_identity_confirmation_open = false
    }
}
