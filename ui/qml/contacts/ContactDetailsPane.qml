import QtQuick
import QtQuick.Layouts
import Zantle

// The chosen contact: header (avatar dot, name, verification subtitle, "Edit"), the saved fields
// (the address row tells the address's state, never the address), the safety box, the session's
// status line and the actions. The header and fields keep to the top; the safety box, status line
// and actions keep to the bottom; only the gap between them follows the height.
Item {
    id: pane
    objectName: "ContactDetailsPane"

    required property MainWindow win
    readonly property bool verified: pane.win.contact_verified

    Layout.minimumHeight: 435 + status_line.implicitHeight
    implicitHeight: 435 + status_line.implicitHeight
    Accessible.ignored: true

    // One saved field: a small capital label over its value, each with half of the row's spare height.
    component FieldRow: Item {
        id: field_row
        property string label: ""
        property string value: ""
        property color value_color: "#252a31"
        readonly property real share: Math.max(0, (height - 5 - label_text.implicitHeight - value_text.implicitHeight) / 2)
        Layout.fillWidth: true
        Accessible.ignored: true
        Rectangle {
            anchors.fill: parent
            color: "#ffffff"
            Accessible.ignored: true
        }
        Text {
            id: label_text
            objectName: "ContactFieldLabel"
            width: field_row.width
            text: field_row.label
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            font.pixelSize: 10
            font.weight: 700
            color: "#7a828c"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: value_text
            objectName: "ContactFieldValue"
            y: label_text.implicitHeight + field_row.share + 5
            width: field_row.width
            text: field_row.value
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            font.pixelSize: 13
            color: field_row.value_color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            objectName: "ContactDetailsHeader"
            Layout.fillWidth: true
            Layout.preferredHeight: 76
            Layout.minimumHeight: 76
            Layout.maximumHeight: 76
            Accessible.ignored: true
            Rectangle {
                anchors.fill: parent
                color: "#ffffff"
                Accessible.ignored: true
            }
            RowLayout {
                anchors.fill: parent
                spacing: 14

                Rectangle {
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 58
                    Layout.preferredHeight: 58
                    radius: 29
                    color: "#eaf1ff"
                    Accessible.ignored: true
                    Text {
                        x: (58 - implicitWidth) / 2
                        y: (58 - implicitHeight) / 2
                        text: "\u2022"
                        textFormat: Text.PlainText
                        font.pixelSize: 26
                        color: "#3a76f0"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Item {
                    id: name_column
                    readonly property real share: Math.max(0, (76 - 4 - name_text.implicitHeight - subtitle.implicitHeight) / 2)
                    Layout.preferredWidth: Math.max(name_text.implicitWidth, subtitle.implicitWidth)
                    Layout.minimumWidth: Math.max(name_text.implicitWidth, subtitle.implicitWidth)
                    Layout.fillHeight: true
                    Accessible.ignored: true
                    Text {
                        id: name_text
                        objectName: "ContactDetailsName"
                        width: name_column.width
                        text: pane.win.selected_contact_name
                        textFormat: Text.PlainText
                        wrapMode: Text.NoWrap
                        font.pixelSize: 21
                        font.weight: 700
                        color: "#20242a"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        id: subtitle
                        objectName: "ContactDetailsSubtitle"
                        y: name_text.implicitHeight + name_column.share + 4
                        width: name_column.width
                        text: pane.verified ? "Zantle identity verified" : "Saved contact \u00b7 identity not verified"
                        textFormat: Text.PlainText
                        wrapMode: Text.NoWrap
                        font.pixelSize: 11
                        color: pane.verified ? "#287a46" : "#737c86"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                Item {
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "ContactDetailsEdit"
                    Layout.alignment: Qt.AlignTop
                    text: "Edit"
                    onClicked: {
                        // The editor works on copies; the flag comes last.
                        const w = pane.win
                        w.editing_contact_id = w.current_contact_id
                        w.contact_form_name = w.selected_contact_name
                        w.contact_form_phone = w.selected_contact_phone
                        w.contact_form_email = w.selected_contact_email
                        w.contact_form_address = w.selected_contact_address
                        w.contact_editor_open = true
                    }
                }
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            Layout.maximumHeight: 1
            color: "#e5e8ec"
            Accessible.ignored: true
        }
        Item {
            Layout.preferredHeight: 20
            Layout.maximumHeight: 20
        }
        ColumnLayout {
            objectName: "ContactFieldCard"
            Layout.fillWidth: true
            Layout.preferredHeight: 204
            Layout.maximumHeight: 204
            Layout.minimumHeight: 204
            spacing: 0

            FieldRow {
                objectName: "ContactPhoneRow"
                Layout.preferredHeight: 64
                label: "PHONE"
                value: pane.win.selected_contact_phone.length > 0 ? pane.win.selected_contact_phone : "Not added"
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: "#eceef1"
                Accessible.ignored: true
            }
            FieldRow {
                objectName: "ContactEmailRow"
                Layout.preferredHeight: 64
                label: "EMAIL"
                value: pane.win.selected_contact_email.length > 0 ? pane.win.selected_contact_email : "Not added"
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: "#eceef1"
                Accessible.ignored: true
            }
            FieldRow {
                objectName: "ContactAddressRow"
                Layout.preferredHeight: 74
                label: "ZANTLE ADDRESS"
                // The state of the address, never the address; an empty address wins over verified.
                value: pane.win.selected_contact_address.length === 0 ? "Not available yet"
                       : pane.verified ? "Identity verified" : "Saved \u00b7 not verified"
                value_color: pane.win.selected_contact_address.length === 0 ? "#737c86"
                             : pane.verified ? "#287a46" : "#9a6b19"
            }
        }
        Item {
            objectName: "ContactDetailsGap"
            Layout.fillHeight: true
            Layout.fillWidth: true
        }
        Rectangle {
            id: safety_box
            objectName: "ContactSafetyBox"
            Layout.fillWidth: true
            Layout.preferredHeight: 76
            Layout.minimumHeight: 76
            Layout.maximumHeight: 76
            radius: 6
            color: "#f7f8fa"
            Accessible.ignored: true
            readonly property real inner_width: Math.max(0, width - 18)
            readonly property real share: safety_number_slot.active
                                          ? Math.max(0, (58 - 4 - explanation.implicitHeight - safety_number_slot.implicitHeight) / 2)
                                          : 0

            Text {
                id: explanation
                objectName: "ContactSafetyExplanation"
                x: 9
                y: 9
                width: safety_box.inner_width
                text: pane.verified ? "Safety number: " + pane.win.selected_contact_safety_number
                                    : "Compare this safety number with your contact:"
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 10
                color: "#69727d"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                id: safety_number_slot
                objectName: "ContactSafetyNumberSlot"
                active: !pane.verified
                visible: active
                x: 9
                y: 9 + explanation.implicitHeight + safety_box.share + 4
                width: safety_box.inner_width
                sourceComponent: Text {
                    objectName: "ContactSafetyNumber"
                    text: pane.win.selected_contact_safety_number
                    textFormat: Text.PlainText
                    wrapMode: Text.NoWrap
                    font.pixelSize: 14
                    font.weight: 700
                    color: "#20242a"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Item {
            Layout.preferredHeight: 12
            Layout.maximumHeight: 12
        }
        Text {
            id: status_line
            objectName: "ContactConversationStatus"
            Layout.fillWidth: true
            text: pane.win.conversation_status
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 10
            color: "#737c86"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            Layout.preferredHeight: 8
            Layout.maximumHeight: 8
        }
        RowLayout {
            objectName: "ContactActionRow"
            Layout.fillWidth: true
            Layout.preferredHeight: 38
            Layout.maximumHeight: 38
            spacing: 8

            Loader {
                objectName: "ContactCompareSlot"
                active: !pane.verified
                visible: active
                Layout.preferredWidth: implicitWidth
                Layout.preferredHeight: 38
                sourceComponent: ActionButton {
                    objectName: "ContactCompared"
                    text: "I compared the safety number"
                    primary: true
                    enabled: pane.win.selected_contact_safety_number.length > 0
                    onClicked: pane.win.mark_identity_verified(pane.win.current_contact_id)
                }
            }
            Loader {
                objectName: "ContactOpenChatSlot"
                active: pane.verified
                visible: active
                Layout.preferredWidth: implicitWidth
                Layout.preferredHeight: 38
                sourceComponent: ActionButton {
                    objectName: "ContactOpenChat"
                    text: "Open chat"
                    onClicked: {
                        // Leaving the page destroys this button: the id and the window are read first.
                        const w = pane.win
                        const id = w.current_contact_id
                        w.active_page = 0
                        w.open_chat(id)
                    }
                }
            }
            ActionButton {
                objectName: "ContactRemove"
                text: "Remove contact"
                onClicked: {
                    const w = pane.win
                    w.pending_remove_contact_id = w.current_contact_id
                    w.pending_remove_contact_name = w.selected_contact_name
                    w.remove_contact_confirmation_open = true
                }
            }
            Item {
                Layout.fillWidth: true
            }
        }
    }
}
