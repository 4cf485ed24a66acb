import QtQuick

// A row of buttons that spans its width: each present button starts from its label's width and the
// rest of the row is added to them in equal shares. A box layout shares surplus by its own rule, so
// the row places its cells itself; its implicit width stays the buttons' natural widths and gaps.
Item {
    id: row

    property real spacing: 0

    // The present cells, in order: shown and with a width of their own (a Repeater takes no cell).
    readonly property var cells: {
        const out = []
        for (let i = 0; i < children.length; ++i) {
            const c = children[i]
            if (c.visible && c.implicitWidth > 0)
                out.push(c)
        }
        return out
    }
    readonly property real natural: {
        let sum = cells.length > 0 ? spacing * (cells.length - 1) : 0
        for (const c of cells)
            sum += c.implicitWidth
        return sum
    }
    readonly property real share: cells.length > 0 ? Math.max(0, (width - natural) / cells.length) : 0

    implicitWidth: natural
    implicitHeight: 38

    function place() {
        let x = 0
        for (const c of cells) {
            c.x = x
            c.width = c.implicitWidth + share
            x += c.width + spacing
        }
    }

    onCellsChanged: place()
    onNaturalChanged: place()
    onShareChanged: place()
}
