import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zantle

// The profile page: this installation's own side, in one scrolling column of four sections (identity,
// device roster, contact card, privacy). It keeps nothing of its own: every value is a window property
// and every action a window callback or a write that opens a dialog, so a page built anew (each
// visit) shows what the last one did, scrolled to the top.
ScrollView {
    id: page
    objectName: "ProfilePage"

    required property MainWindow win

    // The viewport's width (W): the visible width, or the column's preferred width when that is larger.
    readonly property real viewport_width: Math.max(availableWidth, column.implicitWidth + 68)
    readonly property real content_width: viewport_width - 68
    // "Pair a device" and the contact-card inputs: off while the protected local store is locked.
    readonly property bool inputs_enabled: win ? !win.local_storage_locked : true

    implicitHeight: 50
    contentWidth: viewport_width
    contentHeight: column.implicitHeight + 52
    clip: true

    ColumnLayout {
        id: column
        objectName: "ProfileColumn"
        x: 34
        y: 26
        width: page.content_width
        spacing: 12

        ProfileText {
            objectName: "ProfileTitle"
            text: "Your Zantle identity"
            font.pixelSize: 23
            font.weight: 700
            color: "#20242a"
            Layout.fillWidth: true
        }
        ProfileText {
            text: "The root signing key is kept in the OS credential vault. This device's key and its root-signed credential are kept in the protected address book."
            font.pixelSize: 12
            color: "#737c86"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        IdentityCard {
            win: page.win
            pairing_enabled: page.inputs_enabled
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.preferredHeight: implicitHeight
        }
        ProfileText {
            objectName: "RosterHeading"
            text: "DEVICE ROSTER"
            font.pixelSize: 10
            font.weight: 700
            color: "#7a828c"
            Layout.fillWidth: true
        }
        RosterCard {
            win: page.win
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.preferredHeight: implicitHeight
        }
        Rectangle {
            objectName: "ContactCardDivider"
            color: "#e3e6ea"
            Accessible.ignored: true
            Layout.fillWidth: true
            Layout.preferredHeight: 1
        }
        ProfileText {
            objectName: "ContactCardHeading"
            text: "CONTACT CARD"
            font.pixelSize: 10
            font.weight: 700
            color: "#7a828c"
            Layout.fillWidth: true
        }
        ProfileText {
            text: "Save optional details to share. The copied card is plain text and may be visible to apps where you paste it."
            font.pixelSize: 11
            color: "#737c86"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        LabeledField {
            objectName: "DisplayNameField"
            label: "Display name"
            placeholder: "Your name"
            text: page.win ? page.win.profile_name : ""
            enabled: page.inputs_enabled
            onEdited: (value) => { if (page.win) page.win.profile_name = value }
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        LabeledField {
            objectName: "PhoneField"
            label: "Phone number"
            placeholder: "Optional"
            text: page.win ? page.win.profile_phone : ""
            enabled: page.inputs_enabled
            onEdited: (value) => { if (page.win) page.win.profile_phone = value }
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        LabeledField {
            objectName: "EmailField"
            label: "Email address"
            placeholder: "Optional"
            text: page.win ? page.win.profile_email : ""
            enabled: page.inputs_enabled
            onEdited: (value) => { if (page.win) page.win.profile_email = value }
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        ActionButton {
            objectName: "SaveProfileButton"
            text: "Save profile"
            primary: true
            Layout.fillWidth: true
            Layout.preferredWidth: implicitWidth
            onClicked: {
                const w = page.win
                if (w)
                    w.save_profile(w.profile_name, w.profile_phone, w.profile_email)
            }
        }
        CardPreview {
            win: page.win
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.preferredHeight: implicitHeight
        }
        RowLayout {
            objectName: "CopyRow"
            Layout.fillWidth: true
            spacing: 10
            ActionButton {
                objectName: "CopyContactCardButton"
                text: "Copy contact card"
                enabled: page.win !== null && (page.win.profile_name.length > 0 || page.win.profile_phone.length > 0
                                               || page.win.profile_email.length > 0
                                               || page.win.local_identity_id.length > 0)
                Layout.preferredWidth: implicitWidth
                onClicked: {
                    const w = page.win
                    if (w)
                        w.copy_contact_card(w.profile_name, w.profile_phone, w.profile_email)
                }
            }
            ActionButton {
                objectName: "CopyRichCodeButton"
                text: "Copy rich contact code"
                Layout.preferredWidth: implicitWidth
                onClicked: if (page.win) page.win.copy_rich_contact_code()
            }
            ProfileText {
                objectName: "ProfileStatus"
                // The profile's own line: the window's general status line also carries chat errors.
                text: page.win ? page.win.profile_status : ""
                font.pixelSize: 10
                color: "#737c86"
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 0
                Layout.minimumHeight: implicitHeight
            }
        }
        PrivacyChoices {
            win: page.win
            Layout.fillWidth: true
        }
    }
}
