import QtQuick
import QtQuick.Layouts
import Zantle

// The profile section's panel: a read-only summary of the own contact card. No actions; the name and
// the sentence follow the window's properties as they change.
Item {
    id: panel
    objectName: "ProfilePanel"

    required property MainWindow win

    implicitWidth: 300
    implicitHeight: column.implicitHeight
    Layout.minimumHeight: column.Layout.minimumHeight

    ColumnLayout {
        id: column
        x: 14
        width: 272
        height: parent.height
        spacing: 10

        ProfileText {
            objectName: "ProfilePanelHeading"
            text: "Your profile"
            font.pixelSize: 21
            font.weight: 700
            color: "#20242a"
            elide: Text.ElideRight
            Layout.preferredWidth: 272
        }
        Rectangle {
            color: "#e7e9ed"
            Accessible.ignored: true
            Layout.preferredWidth: 272
            Layout.preferredHeight: 1
            Layout.minimumHeight: 1
            Layout.maximumHeight: 1
        }
        ProfileText {
            objectName: "ProfilePanelName"
            text: panel.win && panel.win.profile_name.length > 0 ? panel.win.profile_name : "Your contact card"
            font.pixelSize: 13
            font.weight: 600
            color: "#4d5661"
            elide: Text.ElideRight
            Layout.preferredWidth: 272
        }
        ProfileText {
            objectName: "ProfilePanelExplanation"
            text: panel.win && panel.win.local_identity_id.length > 0
                  ? "Your Zantle address is included in your signed contact card. Phone and email are optional."
                  : "Share optional contact details. Create an identity to add your Zantle address."
            font.pixelSize: 11
            color: "#7a828c"
            wrapMode: Text.Wrap
            Layout.preferredWidth: 272
        }
        Item {
            Accessible.ignored: true
            Layout.preferredWidth: 272
            Layout.fillHeight: true
        }
    }
}
