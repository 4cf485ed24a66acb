import QtQuick
import QtQuick.Layouts
import QtTest
import Zantle

// The shared building blocks on their own: the button's looks and clicks, the backdrop, the card's
// placement.
Item {
    id: top
    width: 800
    height: 600

    Component {
        id: button_component
        ActionButton {}
    }
    Component {
        id: backdrop_component
        ModalBackdrop {}
    }
    Component {
        id: card_component
        ConfirmationCard {}
    }
    Component {
        id: below_component
        MouseArea {
            property int clicks: 0
            onClicked: clicks += 1
        }
    }

    TestCase {
        name: "Blocks"
        when: windowShown

        function find(item, name) {
            if (item.objectName === name)
                return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = find(item.children[i], name)
                if (found)
                    return found
            }
            return null
        }

        function test_button_look_follows_its_flags_data() {
            return [
                {tag: "disabled", enabled: false, primary: true, danger: false, fill: "#e5e7eb", border: 0},
                {tag: "danger wins", enabled: true, primary: true, danger: true, fill: "#b4232d", border: 0},
                {tag: "primary", enabled: true, primary: true, danger: false, fill: "#3a76f0", border: 0},
                {tag: "plain", enabled: true, primary: false, danger: false, fill: "#f7f8fa", border: 1},
                {tag: "plain disabled", enabled: false, primary: false, danger: false, fill: "#e5e7eb", border: 1},
            ]
        }

        function test_button_look_follows_its_flags(data) {
            const b = createTemporaryObject(button_component, top, {text: "Go", enabled: data.enabled,
                                                                    primary: data.primary, danger: data.danger})
            compare(String(b.color), data.fill)
            compare(b.border.width, data.border)
            compare(b.height, 38)
        }

        function test_disabled_button_ignores_clicks() {
            const b = createTemporaryObject(button_component, top, {text: "Go", enabled: false})
            let clicks = 0
            b.clicked.connect(() => clicks += 1)
            mouseClick(b)
            compare(clicks, 0)
            b.enabled = true
            mouseClick(b)
            compare(clicks, 1)
        }

        function test_caption_part_follows_the_text() {
            const b = createTemporaryObject(button_component, top, {text: "Go"})
            verify(find(b, "ActionButtonCaption").active)
            verify(!find(b, "ActionButtonIcon").active)
            compare(b.Layout.minimumWidth, 84)
            b.text = ""
            verify(!find(b, "ActionButtonCaption").active)
            compare(b.Layout.minimumWidth, 34)
        }

        // Preferred width: the content (icon, 6 px, label) with 12 px either side of a caption, never
        // under the minimum.
        function test_button_width_is_its_content() {
            const long_text = "ZZZ0 a caption wider than the least width"
            const b = createTemporaryObject(button_component, top, {text: long_text})
            const caption = find(b, "ActionButtonCaption")
            verify(caption.implicitWidth > 84)
            compare(b.implicitWidth, 12 + caption.implicitWidth + 12)
            b.show_icon = true
            // The content row lays itself out at the next polish.
            tryCompare(b, "implicitWidth", 12 + 16 + 6 + caption.implicitWidth + 12)
            b.text = "Go"
            tryCompare(b, "implicitWidth", 84)
            b.text = ""
            tryCompare(b, "implicitWidth", 34)
        }

        function test_backdrop_takes_every_press() {
            const below = createTemporaryObject(below_component, top, {width: 800, height: 600})
            const backdrop = createTemporaryObject(backdrop_component, top, {width: 800, height: 600})
            mouseClick(backdrop, 10, 10)
            mouseClick(backdrop, 400, 300, Qt.RightButton)
            compare(below.clicks, 0)
            backdrop.destroy()
            wait(0)
            mouseClick(below, 10, 10)
            compare(below.clicks, 1)
        }

        function test_card_is_centred_without_clamping() {
            const card = createTemporaryObject(card_component, top, {width: 300, height: 150, card_width: 480,
                                                                     card_height: 238, title: "T", body: "B",
                                                                     confirm_text: "OK"})
            const body = find(card, "ConfirmationCard")
            compare(body.x, -90)
            compare(body.y, -44)
        }
    }
}
