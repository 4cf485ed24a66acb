import QtQuick
import QtQuick.Layouts
import Zantle

// One device of the signed roster: its label, the history button for another active device, and the
// revoke button. Everything follows the record; a changed record is written into the same row.
Item {
    id: row
    objectName: "DeviceRosterRow"

    required property MainWindow win
    required property int index
    required property string device_id
    required property string label
    required property bool history_sharing
    required property bool this_device
    required property bool revoked

    readonly property bool other_active: !this_device && !revoked

    implicitHeight: 34
    height: 34

    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        spacing: 8

        ProfileText {
            objectName: "RosterRowLabel"
            text: row.label
            font.pixelSize: 10
            color: row.revoked ? "#8a9099" : "#3f4853"
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Layout.preferredHeight: 34
            Layout.alignment: Qt.AlignTop
            // Its natural width, shrinking to the ellipsis before the buttons give way.
            Layout.fillWidth: true
            Layout.preferredWidth: implicitWidth
        }
        Item {
            // Takes the spare width, so the buttons sit at the right edge.
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            Layout.preferredHeight: 34
            Layout.alignment: Qt.AlignTop
        }
        Loader {
            active: row.other_active
            visible: active
            Layout.alignment: Qt.AlignTop
            Layout.minimumWidth: 84
            Layout.preferredHeight: 38
            sourceComponent: HistorySharingButton {
                win: row.win
                device_id: row.device_id
                history_sharing: row.history_sharing
            }
        }
        ActionButton {
            objectName: "RevokeButton"
            text: row.this_device ? "This device" : row.revoked ? "Revoked" : "Revoke"
            danger: row.other_active
            // Revoking signs a new roster: it needs the root key on this device, not a flag nobody writes.
            enabled: row.other_active && row.win !== null && row.win.local_device_authorized && row.win.root_key_available
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: implicitWidth
            onClicked: {
                if (row.win)
                    row.win.revoke_device(row.device_id)
            }
        }
    }
}
