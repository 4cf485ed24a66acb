import QtQuick
import QtQuick.Layouts
import Zantle

// The identity card: which identity state this installation is in (none, created, locked), the one
// action that fits it, pairing, and the notices that come and go with the window's state (this
// device, the legacy warning with "Rotate identity", the last identity outcome).
ProfileCard {
    id: card
    objectName: "IdentityCard"

    required property MainWindow win
    // The page's rule for "Pair a device" (and the contact-card inputs).
    property bool pairing_enabled: true

    readonly property string identity_id: win ? win.local_identity_id : ""
    readonly property bool locked: win ? win.identity_locked : false
    readonly property bool busy: win ? win.identity_busy : false
    readonly property bool storage_locked: win ? win.local_storage_locked : false
    readonly property string warning: win ? win.legacy_identity_warning : ""
    readonly property string status: win ? win.identity_status : ""

    // The card's floor from the identity state; the status counts only without an identity, the
    // warning only with one.
    floor_height: identity_id.length > 0 ? (warning.length > 0 ? 226 : 190) : (status.length > 0 ? 168 : 126)
    content_height: column.implicitHeight + 26

    ColumnLayout {
        id: column
        x: 13
        y: 13
        width: card.width - 26
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Image {
                objectName: "IdentityIcon"
                source: "qrc:/Zantle/icons/profile_person.svg"
                sourceSize.width: 20
                sourceSize.height: 20
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                Accessible.role: Accessible.Graphic
            }
            ProfileText {
                objectName: "IdentityStateText"
                text: card.locked ? "Saved identity locked"
                                  : card.identity_id.length > 0 ? "Zantle identity created" : "No identity on this device"
                font.pixelSize: 12
                font.weight: 700
                color: "#4a5460"
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.preferredWidth: 0
            }
        }
        ProfileText {
            objectName: "IdentityHint"
            text: card.locked ? "Unlock with Windows verification to use your saved identity and messages."
                              : card.identity_id.length > 0
                                ? "Zantle ID: " + card.identity_id
                                : "The root key will be kept in the OS credential vault; this device key will be kept in the protected address book. Phone and email remain optional."
            font.pixelSize: 11
            color: "#303741"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        Loader {
            objectName: "ThisDeviceLine"
            active: card.win !== null && card.win.local_device_id.length > 0
            visible: active
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            sourceComponent: ProfileText {
                width: parent ? parent.width : 0
                text: "This device: " + (card.win ? card.win.local_device_id : "")
                font.pixelSize: 10
                color: "#606975"
                wrapMode: Text.Wrap
            }
        }
        Loader {
            objectName: "LegacyWarning"
            active: card.warning.length > 0
            visible: active
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            sourceComponent: ProfileText {
                width: parent ? parent.width : 0
                text: card.warning
                font.pixelSize: 10
                color: "#a23c35"
                wrapMode: Text.Wrap
            }
        }
        SharedWidthRow {
            objectName: "IdentityActionRow"
            Layout.fillWidth: true
            spacing: 8
            ActionButton {
                objectName: "IdentityActionButton"
                text: card.locked ? (card.busy ? "Unlocking…" : "Unlock identity")
                                  : card.busy ? "Creating…" : card.identity_id.length > 0 ? "Copy Zantle ID" : "Create identity"
                enabled: !card.busy && (!card.storage_locked || card.locked)
                primary: card.identity_id.length === 0 && !card.busy
                Layout.preferredWidth: implicitWidth
                onClicked: {
                    const w = card.win
                    if (!w)
                        return
                    if (w.identity_locked)
                        w.unlock_identity()
                    else if (w.local_identity_id.length > 0)
                        w.copy_identity_id()
                    else
                        w.create_identity()
                }
            }
            Loader {
                objectName: "RotateIdentity"
                active: card.warning.length > 0
                visible: active
                Layout.minimumWidth: 84
                Layout.preferredHeight: 38
                sourceComponent: ActionButton {
                    objectName: "RotateIdentityButton"
                    text: "Rotate identity"
                    danger: true
                    onClicked: {
                        if (card.win)
                            card.win.new_identity_confirmation_open = true
                    }
                }
            }
            ActionButton {
                objectName: "PairDeviceButton"
                text: "Pair a device"
                enabled: card.pairing_enabled
                Layout.preferredWidth: implicitWidth
                onClicked: {
                    const w = card.win
                    if (!w)
                        return
                    w.pairing_input = ""
                    w.pairing_qr_text = ""
                    w.pairing_status = "Create a short-lived invitation on the existing device, then exchange the signed QR payloads."
                    w.reset_pairing_dialog()
                    w.pairing_dialog_open = true
                }
            }
        }
        Loader {
            objectName: "IdentityStatusLine"
            active: card.status.length > 0
            visible: active
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            sourceComponent: ProfileText {
                width: parent ? parent.width : 0
                text: card.status
                font.pixelSize: 10
                color: (card.win && card.win.identity_status_is_error) ? "#b13f39" : card.busy ? "#a77a15" : "#23834b"
                wrapMode: Text.Wrap
            }
        }
    }
}
