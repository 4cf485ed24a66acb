import QtQuick
import QtQuick.Controls
import Zantle

// The contact list: one ContactRow per entry of `contact_rows`, in the book's order. Rows are made
// for the entries in view and handed other entries as the model changes or the view scrolls; the
// highlight is each row's own comparison with the open contact.
ListView {
    id: list
    objectName: "ContactsList"

    required property MainWindow win

    clip: true
    model: list.win.contact_rows
    boundsBehavior: Flickable.StopAtBounds
    // A row's minimum (paddings, avatar, gap and an ellipsis) is far below the panel's 272 px, so the
    // content is the list's width and only the vertical bar can show.
    flickableDirection: Flickable.VerticalFlick
    Accessible.role: Accessible.List
    Accessible.name: "Contacts"
    ScrollBar.vertical: ScrollBar {
        policy: ScrollBar.AsNeeded
        width: 14
    }
    ScrollBar.horizontal: ScrollBar {
        policy: ScrollBar.AsNeeded
        height: 14
    }

    delegate: ContactRow {
        win: list.win
        width: list.width
    }
}
