import QtQuick
import Zantle

// The contacts panel of the list column: the contact list while there are contacts, else its empty
// state. Its rows are the address book's (ContactRow).
Item {
    id: panel
    objectName: "ContactsPanel"

    required property MainWindow win

    implicitHeight: 200

    Loader {
        anchors.fill: parent
        active: panel.win.contact_rows.count > 0
        visible: active
        sourceComponent: ListView {
            objectName: "ContactList"
            clip: true
            model: panel.win.contact_rows
            Accessible.role: Accessible.List
            delegate: Item {
                id: row
                required property int index
                required property string name
                required property var model
                width: ListView.view.width
                height: 44
                Text {
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.name
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: "#20242a"
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: panel.win.open_chat(row.model.id)
                }
            }
        }
    }
    Loader {
        x: 14
        active: panel.win.contact_rows.count === 0
        visible: active
        sourceComponent: EmptyState {
            title: "No contacts yet"
            hint: "Add someone to begin your address book."
            title_size: 13
            title_color: "#6f7781"
        }
    }
}
