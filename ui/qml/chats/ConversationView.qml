import QtQuick
import Zantle

// The open conversation: header, rule, then the areas its state asks for. The list takes the free
// height; the composer, or a banner below a list, keeps its natural height; a banner without a list
// takes all of it. One view stays across a switch of the open contact.
Item {
    id: view
    objectName: "ConversationView"

    required property MainWindow win

    readonly property bool has_rows: win.message_rows.count > 0
    readonly property bool shows_list: win.contact_verified || has_rows
    readonly property real body_top: 59
    readonly property real foot_height: composer_loader.active ? composer_loader.implicitHeight
                                        : (banner_loader.active && has_rows ? banner_loader.implicitHeight : 0)

    Accessible.ignored: true

    ConversationHeader {
        width: view.width
        win: view.win
    }
    Rectangle {
        y: 58
        width: view.width
        height: 1
        color: "#e5e8ec"
        Accessible.ignored: true
    }
    Loader {
        id: list_loader
        y: view.body_top
        width: Math.max(50, view.width)
        height: Math.max(50, view.height - view.body_top - view.foot_height)
        active: view.shows_list
        visible: active
        sourceComponent: MessageList {
            win: view.win
        }
    }
    Loader {
        id: banner_loader
        y: view.has_rows ? view.height - height : view.body_top
        width: view.width
        height: view.has_rows ? implicitHeight : Math.max(implicitHeight, view.height - view.body_top)
        active: !view.win.contact_verified
        visible: active
        sourceComponent: VerificationBanner {
            win: view.win
        }
    }
    Loader {
        id: composer_loader
        y: view.height - height
        width: view.width
        height: implicitHeight
        active: view.win.contact_verified
        visible: active
        sourceComponent: MessageComposer {
            win: view.win
        }
    }
}
