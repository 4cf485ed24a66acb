import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zantle

// The signed device roster: its status, the roster actions, the devices, and the way into the
// encrypted recovery dialog. At least 336 high; longer texts make the card taller, never the list
// shorter than 112.
ProfileCard {
    id: card
    objectName: "RosterCard"

    required property MainWindow win

    readonly property bool has_identity: win ? win.local_identity_id.length > 0 : false
    readonly property bool authorized: win ? win.local_device_authorized : false
    readonly property bool root_key: win ? win.root_key_available : false

    color: "#ffffff"
    floor_height: 336
    content_height: column.implicitHeight + 26

    ColumnLayout {
        id: column
        x: 13
        y: 13
        width: card.width - 26
        height: card.height - 26
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Image {
                objectName: "RosterIcon"
                source: "qrc:/Zantle/icons/profile_devices.svg"
                sourceSize.width: 20
                sourceSize.height: 20
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                Accessible.role: Accessible.Graphic
            }
            ProfileText {
                text: "Signed roster status"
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
            objectName: "RosterStatus"
            text: card.win ? card.win.roster_status : ""
            font.pixelSize: 11
            color: "#737c86"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        ProfileText {
            text: "Signed device rosters protect device membership. Messaging checks for device changes automatically. Pairing and recovery may require Windows verification."
            font.pixelSize: 10
            color: "#737c86"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        SharedWidthRow {
            objectName: "RosterActionRow"
            Layout.fillWidth: true
            spacing: 8
            ActionButton {
                objectName: "RenewPublishButton"
                text: "Renew and publish"
                // Renewing signs with the root key, so the key must be here.
                enabled: card.has_identity && card.authorized && card.root_key
                Layout.preferredWidth: implicitWidth
                onClicked: if (card.win) card.win.publish_device_roster()
            }
            ActionButton {
                objectName: "RefreshRosterButton"
                text: "Refresh roster"
                enabled: card.has_identity
                Layout.preferredWidth: implicitWidth
                onClicked: if (card.win) card.win.refresh_device_roster()
            }
            ActionButton {
                objectName: "SyncNowButton"
                text: "Sync now"
                enabled: card.has_identity && card.authorized
                Layout.preferredWidth: implicitWidth
                onClicked: if (card.win) card.win.sync_devices()
            }
        }
        ListView {
            id: list
            objectName: "RosterList"
            clip: true
            spacing: 6
            model: card.win ? card.win.roster_rows : null
            boundsBehavior: Flickable.StopAtBounds
            Accessible.role: Accessible.List
            Layout.fillWidth: true
            Layout.minimumWidth: 50
            Layout.preferredWidth: 50
            Layout.minimumHeight: 112
            Layout.preferredHeight: 112
            Layout.fillHeight: true
            ScrollBar.vertical: ScrollBar {}
            ScrollBar.horizontal: ScrollBar {}
            delegate: DeviceRosterRow {
                width: ListView.view ? ListView.view.width : 0
                win: card.win
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            ActionButton {
                objectName: "RecoveryButton"
                text: "Encrypted recovery…"
                Layout.preferredWidth: implicitWidth
                Layout.maximumWidth: Math.max(84, column.width)
                onClicked: {
                    const w = card.win
                    if (!w)
                        return
                    w.recovery_passphrase = ""
                    w.recovery_passphrase_confirmation = ""
                    w.recovery_status = "Use a long, unique passphrase and store it separately from the recovery file."
                    w.recovery_dialog_open = true
                }
            }
            Item {
                Layout.fillWidth: true
            }
        }
    }
}
