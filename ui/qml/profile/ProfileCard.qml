import QtQuick

// A card of the profile page: a rounded, bordered panel whose height is a floor, not a cap. The card
// grows with its content (wrapped texts in a narrow window) instead of drawing over the next section.
Rectangle {
    id: card

    // The least height the layout gives the card.
    property real floor_height: 0
    // The height the content needs, padding included.
    property real content_height: 0

    color: "#fafbfc"
    border.width: 1
    border.color: "#e0e4e9"
    radius: 7
    Accessible.ignored: true
    implicitHeight: Math.max(floor_height, content_height)
}
