import QtQuick
import QtQuick.Layouts
import Zantle

// The modal editor for a new or a saved contact: four labelled fields over the window's contact
// form, "Cancel" and "Save contact". It keeps nothing: the openers write the form and the edited
// id first; "Save contact" hands them, untrimmed, to `save_contact` and closes. Keys typed here
// stay here (Enter does not save, Escape does not close); the backdrop below takes every pointer
// event outside the card.
FocusScope {
    id: dialog
    objectName: "ContactEditorDialog"

    required property MainWindow win

    // Tab and Backtab move between the dialog's own inputs (the shell under it takes no focus).
    Keys.onPressed: (event) => { event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab }
    Keys.onReleased: (event) => { event.accepted = event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab }

    Rectangle {
        id: card
        objectName: "ContactEditorCard"
        width: 450
        height: 492
        x: (dialog.width - width) / 2
        y: (dialog.height - height) / 2
        color: "#ffffff"
        border.width: 1
        border.color: "#d9dee5"
        radius: 9
        Accessible.ignored: true

        // Presses on the card's own surface stop here.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => { wheel.accepted = true }
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 22
            spacing: 10

            Text {
                objectName: "ContactEditorTitle"
                Layout.preferredWidth: 406
                text: dialog.win.editing_contact_id < 0 ? "Add contact" : "Edit contact"
                textFormat: Text.PlainText
                wrapMode: Text.NoWrap
                font.pixelSize: 20
                font.weight: 700
                color: "#20242a"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                Layout.preferredWidth: 406
                text: "Saved locally and protected for your Windows account."
                textFormat: Text.PlainText
                wrapMode: Text.NoWrap
                font.pixelSize: 11
                color: "#4e725a"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            LabeledField {
                objectName: "ContactEditorName"
                Layout.preferredWidth: 406
                label: "Name"
                placeholder: "Required"
                text: dialog.win.contact_form_name
                onEdited: (value) => dialog.win.contact_form_name = value
            }
            LabeledField {
                objectName: "ContactEditorPhone"
                Layout.preferredWidth: 406
                label: "Phone number"
                placeholder: "Optional"
                text: dialog.win.contact_form_phone
                onEdited: (value) => dialog.win.contact_form_phone = value
            }
            LabeledField {
                objectName: "ContactEditorEmail"
                Layout.preferredWidth: 406
                label: "Email address"
                placeholder: "Optional"
                text: dialog.win.contact_form_email
                onEdited: (value) => dialog.win.contact_form_email = value
            }
            LabeledField {
                objectName: "ContactEditorAddress"
                Layout.preferredWidth: 406
                label: "Zantle address"
                placeholder: "Optional \u00b7 not verified"
                text: dialog.win.contact_form_address
                onEdited: (value) => dialog.win.contact_form_address = value
            }
            Text {
                Layout.preferredWidth: 406
                text: "An address entered here is not verified."
                textFormat: Text.PlainText
                wrapMode: Text.NoWrap
                font.pixelSize: 10
                color: "#8a6c32"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                Layout.fillHeight: true
                Layout.preferredWidth: 406
            }
            RowLayout {
                Layout.preferredWidth: 406
                Layout.preferredHeight: 38
                Layout.maximumHeight: 38
                spacing: 8

                Item {
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "ContactEditorCancel"
                    Layout.alignment: Qt.AlignTop
                    text: "Cancel"
                    onClicked: dialog.win.contact_editor_open = false
                }
                ActionButton {
                    objectName: "ContactEditorSave"
                    Layout.alignment: Qt.AlignTop
                    text: "Save contact"
                    primary: true
                    enabled: dialog.win.contact_form_name.length > 0
                    onClicked: {
                        // The dialog is destroyed when the flag drops; everything is read before.
                        const w = dialog.win
                        w.save_contact(w.editing_contact_id, w.contact_form_name, w.contact_form_phone,
                                       w.contact_form_email, w.contact_form_address)
                        w.contact_editor_open = false
                    }
                }
            }
        }
    }
}
