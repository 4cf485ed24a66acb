import QtQuick
import Zantle

// Stand-in for the page of another surface: the slot exists, with its name, until that surface's
// component takes its place.
Item {
    objectName: "AddressBookPage"

    required property MainWindow win

    implicitHeight: 200
}
