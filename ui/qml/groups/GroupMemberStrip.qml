import QtQuick
import Zantle

// One toggle per contact that may join a private group, side by side over the whole width: slack is
// shared equally, a shortfall is taken equally from the toggles above their minimum, and what still
// does not fit runs past the right edge (no wrapping, no scrolling).
Item {
    id: strip
    objectName: "GroupMemberStrip"

    required property MainWindow win

    property var widths: []
    property var offsets: []

    implicitHeight: 38
    height: 38
    Accessible.ignored: true

    function relayout() {
        const count = repeater.count
        let mins = []
        let sizes = []
        for (let i = 0; i < count; ++i) {
            const item = repeater.itemAt(i)
            const min = item && item.text.length > 0 ? 84 : 34
            mins.push(min)
            sizes.push(Math.max(min, item ? item.implicitWidth : min))
        }
        const total = sizes.reduce((a, b) => a + b, 0)
        if (count > 0 && total <= width) {
            const extra = (width - total) / count
            sizes = sizes.map(s => s + extra)
        } else {
            let deficit = total - width
            while (deficit > 0.01) {
                let open = []
                for (let i = 0; i < count; ++i)
                    if (sizes[i] > mins[i] + 0.001)
                        open.push(i)
                if (open.length === 0)
                    break
                const share = deficit / open.length
                for (const i of open) {
                    const take = Math.min(share, sizes[i] - mins[i])
                    sizes[i] -= take
                    deficit -= take
                }
            }
        }
        let at = 0
        let xs = []
        for (const s of sizes) {
            xs.push(at)
            at += s
        }
        offsets = xs
        widths = sizes
    }

    onWidthChanged: relayout()

    Repeater {
        id: repeater
        model: strip.win.group_member_rows
        onItemAdded: strip.relayout()
        onItemRemoved: strip.relayout()

        delegate: ActionButton {
            id: toggle
            objectName: "GroupMemberToggle"
            required property int index
            required property string name
            required property int contact_id
            required property bool selected

            x: strip.offsets[index] !== undefined ? strip.offsets[index] : 0
            width: strip.widths[index] !== undefined ? strip.widths[index] : implicitWidth
            text: name
            show_icon: true
            icon: selected ? "qrc:/Zantle/icons/check.svg" : "qrc:/Zantle/icons/plus.svg"
            onImplicitWidthChanged: strip.relayout()
            onClicked: strip.win.toggle_recipient(toggle.contact_id)
        }
    }
}
