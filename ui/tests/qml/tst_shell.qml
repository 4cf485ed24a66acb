import QtQuick
import QtTest
import Zantle

// The shell's rail and node status against a real MainWindow.
Item {
    id: top
    width: 1220
    height: 760

    Component {
        id: rail_component
        NavigationRail {}
    }
    Component {
        id: status_component
        NodeStatus {}
    }

    TestCase {
        name: "Shell"
        when: windowShown

        function init() {
            harness_window.active_page = 0
            harness_window.current_group_id = ""
            harness_window.network_status = "disconnected"
        }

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

        function test_chats_returns_to_open_group() {
            const rail = createTemporaryObject(rail_component, top, {win: harness_window, height: 700, width: 78})
            harness_window.active_page = 1
            harness_window.current_group_id = "g-1"
            mouseClick(find(rail, "ChatsNavButton"))
            compare(harness_window.active_page, 3)
            verify(find(rail, "ChatsNavButton").active)
            verify(!find(rail, "ContactsNavButton").active)
            harness_window.current_group_id = ""
            mouseClick(find(rail, "ContactsNavButton"))
            compare(harness_window.active_page, 1)
            mouseClick(find(rail, "ChatsNavButton"))
            compare(harness_window.active_page, 0)
            mouseClick(find(rail, "ProfileNavButton"))
            compare(harness_window.active_page, 2)
        }

        function test_pages_outside_the_range_leave_every_button_inactive() {
            const rail = createTemporaryObject(rail_component, top, {win: harness_window, height: 700, width: 78})
            for (const page of [-1, 4]) {
                harness_window.active_page = page
                verify(!find(rail, "ChatsNavButton").active)
                verify(!find(rail, "ContactsNavButton").active)
                verify(!find(rail, "ProfileNavButton").active)
            }
        }

        function test_status_colours_compare_exactly() {
            const status = createTemporaryObject(status_component, top, {win: harness_window})
            const cases = [["connected", "#23834b", "#23834b"], ["connecting", "#d19a18", "#b27e0d"],
                           ["disconnected", "#c43b43", "#c43b43"], ["Connected", "#c43b43", "#c43b43"],
                           ["", "#c43b43", "#c43b43"]]
            for (const c of cases) {
                harness_window.network_status = c[0]
                compare(String(find(status, "NodeStatusDot").color), c[1], c[0])
                compare(String(find(status, "NodeStatusText").color), c[2], c[0])
                compare(find(status, "NodeStatusText").text, c[0])
            }
        }
    }
}
