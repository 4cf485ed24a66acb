import QtQuick

// One button of the navigation rail.
Item {
    id: nav

    property string label: ""
    property string icon: ""
    property string active_icon: ""
    property bool active: false
    signal clicked()

    width: 70
    height: 58

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: nav.active ? "#E8EFFB" : "transparent"
        Accessible.ignored: true
    }
    Image {
        x: (nav.width - 20) / 2
        y: 9
        width: 20
        height: 20
        sourceSize.width: 20
        sourceSize.height: 20
        source: nav.active ? nav.active_icon : nav.icon
        smooth: true
        Accessible.role: Accessible.Graphic
    }
    Text {
        y: 34
        width: 70
        height: 16
        text: nav.label
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: 11
        font.weight: nav.active ? 700 : 500
        color: nav.active ? "#316FE8" : "#606873"
    }
    MouseArea {
        anchors.fill: parent
        onClicked: nav.clicked()
    }
}
