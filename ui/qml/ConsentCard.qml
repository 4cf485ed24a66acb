import QtQuick
import Zantle

// The consent card: only a click on Continue approves; Cancel refuses; no key answers it.
ConfirmationCard {
    id: card
    objectName: "ConsentPrompt"

    required property ConsentPrompt consent

    card_width: 480
    card_height: 238
    title: "Confirm identity signing"
    body: consent.message
    confirm_text: "Continue"
    confirm_primary: true
    onCancelled: card.consent.cancel()
    onConfirmed: card.consent.accept()
}
