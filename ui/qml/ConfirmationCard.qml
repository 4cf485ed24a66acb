import QtQuick
import QtQuick.Layouts

// The card of a confirmation: title, body, and Cancel beside the confirm button, centred in the
// window without clamping (a window smaller than the card puts its edges outside).
Item {
    id: area

    property real card_width: 410
    property real card_height: 194
    property string title: ""
    property string body: ""
    property string confirm_text: ""
    property bool confirm_primary: false
    property bool confirm_danger: false
    signal cancelled()
    signal confirmed()

    Rectangle {
        id: card
        objectName: "ConfirmationCard"
        width: area.card_width
        height: area.card_height
        x: (area.width - width) / 2
        y: (area.height - height) / 2
        color: "#FFFFFF"
        border.width: 1
        border.color: "#D9DEE5"
        radius: 9
        Accessible.ignored: true

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 22
            spacing: 12

            Text {
                objectName: "ConfirmationTitle"
                Layout.preferredWidth: area.card_width - 44
                text: area.title
                textFormat: Text.PlainText
                font.pixelSize: 19
                font.weight: 700
                color: "#20242A"
            }
            Text {
                objectName: "ConfirmationBody"
                Layout.preferredWidth: area.card_width - 44
                text: area.body
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: "#626B76"
            }
            Item {
                Layout.fillHeight: true
            }
            RowLayout {
                Layout.preferredWidth: area.card_width - 44
                Layout.preferredHeight: 38
                spacing: 8

                Item {
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "ConfirmationCancel"
                    text: "Cancel"
                    onClicked: area.cancelled()
                }
                ActionButton {
                    objectName: "ConfirmationConfirm"
                    text: area.confirm_text
                    primary: area.confirm_primary
                    danger: area.confirm_danger
                    onClicked: area.confirmed()
                }
            }
        }
    }
}
