import QtQuick
import Zantle

// In place of the composer while the open contact is not verified: the red shield, the request to
// verify and the conversation's status line, centred as one block in the height given.
Item {
    id: banner
    objectName: "VerificationBanner"

    required property MainWindow win

    implicitHeight: block.implicitHeight
    Accessible.ignored: true

    Column {
        id: block
        width: banner.width
        y: Math.max(0, (banner.height - implicitHeight) / 2)
        spacing: 12

        Image {
            objectName: "VerificationBannerShield"
            width: 40
            height: 40
            sourceSize.width: 80
            sourceSize.height: 80
            source: "qrc:/Zantle/icons/shield_untrusted.svg"
            Accessible.role: Accessible.Graphic
            Accessible.name: ""
        }
        Text {
            objectName: "VerificationBannerTitle"
            width: parent.width
            text: "Verify this identity before messaging"
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            clip: true
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 18
            font.weight: 650
            color: "#20242a"
        }
        Text {
            objectName: "VerificationBannerStatus"
            width: parent.width
            text: banner.win.conversation_status
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 11
            color: "#737c86"
        }
    }
}
