import QtQuick
import Zantle

ConfirmationCard {
    id: confirmation
    objectName: "RemoveContactConfirmation"

    required property MainWindow win

    card_width: 410
    card_height: 194
    title: "Remove contact?"
    body: "Remove " + win.pending_remove_contact_name + " from this device's address book?"
    confirm_text: "Remove"
    confirm_primary: true
    onCancelled: confirmation.win.remove_contact_confirmation_open = false
    onConfirmed: {
        const w = confirmation.win
        w.remove_contact(w.pending_remove_contact_id)
        w.remove_contact_confirmation_open = false
    }
}
