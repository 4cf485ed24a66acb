import QtQuick
import Zantle

// The rail: the product mark and the three section buttons.
Rectangle {
    id: rail
    objectName: "NavigationRail"

    required property MainWindow win

    color: "#F6F7F9"

    Column {
        id: column
        anchors.fill: parent
        anchors.topMargin: 12
        spacing: 7

        Image {
            objectName: "RailLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 34
            height: 34
            sourceSize.width: 34
            sourceSize.height: 34
            source: "images/logo.svg"
            smooth: true
            Accessible.role: Accessible.Graphic
        }
        Text {
            width: 78
            text: "Zantle"
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 12
            font.weight: 700
            color: "#252A31"
        }
        Rectangle {
            width: 78
            height: 1
            color: "#ECEEF1"
            Accessible.ignored: true
        }
        NavButton {
            objectName: "ChatsNavButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Chats"
            icon: "images/chats.svg"
            active_icon: "images/chats_active.svg"
            active: rail.win.active_page === 0 || rail.win.active_page === 3
            onClicked: rail.win.active_page = rail.win.current_group_id.length > 0 ? 3 : 0
        }
        NavButton {
            objectName: "ContactsNavButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: "Contacts"
            icon: "images/contacts.svg"
            active_icon: "images/contacts_active.svg"
            active: rail.win.active_page === 1
            onClicked: rail.win.active_page = 1
        }
    }
    NavButton {
        objectName: "ProfileNavButton"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        label: "Profile"
        icon: "images/profile.svg"
        active_icon: "images/profile_active.svg"
        active: rail.win.active_page === 2
        onClicked: rail.win.active_page = 2
    }
}
