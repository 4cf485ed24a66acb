import QtQuick
import QtQuick.Layouts
import Zantle

// What the copied contact card will show: the three details as typed (or their fallbacks) and the
// Zantle ID, amber while there is none. One line each, cut at the card's edge.
ProfileCard {
    id: card
    objectName: "CardPreview"

    required property MainWindow win

    floor_height: 118
    content_height: column.implicitHeight + 26
    clip: true

    ColumnLayout {
        id: column
        x: 13
        y: 13
        width: card.width - 26
        spacing: 6

        ProfileText {
            text: "CONTACT CARD PREVIEW"
            font.pixelSize: 10
            font.weight: 700
            color: "#777f89"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        ProfileText {
            objectName: "PreviewName"
            text: card.win && card.win.profile_name.length > 0 ? card.win.profile_name : "Your name"
            font.pixelSize: 15
            font.weight: 650
            color: "#20242a"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        ProfileText {
            objectName: "PreviewPhone"
            text: card.win && card.win.profile_phone.length > 0 ? card.win.profile_phone : "No phone number"
            font.pixelSize: 11
            color: "#606975"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        ProfileText {
            objectName: "PreviewEmail"
            text: card.win && card.win.profile_email.length > 0 ? card.win.profile_email : "No email address"
            font.pixelSize: 11
            color: "#606975"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        ProfileText {
            objectName: "PreviewId"
            readonly property bool has_id: card.win !== null && card.win.local_identity_id.length > 0
            text: has_id ? card.win.local_identity_id : "Zantle ID · not set up"
            font.pixelSize: 10
            color: has_id ? "#303741" : "#8a6c32"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
    }
}
