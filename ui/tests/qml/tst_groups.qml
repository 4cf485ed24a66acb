import QtQuick
import QtTest
import Zantle
import Zantle.Testing

// The group pane and the new chat dialog against a real MainWindow, with a scripted controller
// double recording every callback's arguments.
Item {
    id: top
    width: 1000
    height: 700

    Component {
        id: double_component
        ChatsControllerDouble {}
    }
    Component {
        id: pane_component
        GroupPane {}
    }
    Component {
        id: dialog_component
        NewChatDialog {}
    }
    Component {
        id: backdrop_component
        ModalBackdrop {}
    }
    Component {
        id: recorder_component
        MouseArea {
            property int presses: 0
            property int wheels: 0
            onPressed: presses += 1
            onWheel: (wheel) => { wheels += 1 }
        }
    }

    TestCase {
        name: "Groups"
        when: windowShown

        property var ctl: null

        function init() {
            const w = harness_window
            ctl = createTemporaryObject(double_component, top, {win: w})
            ctl.set_group_message_rows([])
            ctl.set_group_member_rows([])
            ctl.set_new_chat_rows([])
            w.active_page = 3
            w.current_group_id = ""
            w.group_title = ""
            w.group_status = ""
            w.group_is_admin = false
            w.group_joined = false
            w.group_frozen = false
            w.group_details_open = false
            w.group_composer_text = ""
            w.group_reply_id = ""
            w.group_composer_ready = false
            w.group_text_unretained = false
            w.new_chat_dialog_open = false
            w.selected_recipient_count = 0
            w.can_create_group = false
            w.new_chat_status = ""
            w.new_group_title = ""
            ctl.clear_calls()
        }

        function find(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const found = find(kids[i], name)
                if (found)
                    return found
            }
            return null
        }

        function find_all(item, name, out) {
            if (item.objectName === name)
                out.push(item)
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i)
                find_all(kids[i], name, out)
            return out
        }

        function settle(list) {
            list.forceLayout()
            wait(0)
        }

        // Waits (bounded) until no item under `item` waits to be laid out, so the layouts have placed what
        // the last property writes created.
        function laid_out(item) {
            function pending(n) {
                if (isPolishScheduled(n))
                    return true
                const kids = n.children || []
                for (let i = 0; i < kids.length; ++i)
                    if (pending(kids[i]))
                        return true
                return false
            }
            tryVerify(() => !pending(item), 2000, "layout settled")
        }

        function contacts(n) {
            const out = []
            for (let i = 0; i < n; ++i)
                out.push({id: 10 + i, name: "ZZZ0 " + i, verified: true, session: true, eligible: i !== 2})
            ctl.set_contacts(out)
        }

        // --- group pane ---

        function test_parts_follow_the_group_state_data() {
            const all = ["GroupDetailsEditor", "JoinGroupButton", "CancelReplyButton", "ClearComposerButton",
                         "GroupComposerRow", "LeaveGroupButton"]
            return [
                {tag: "invitation", set: {}, present: ["JoinGroupButton"], all: all},
                {tag: "member", set: {group_joined: true}, present: ["GroupComposerRow"], all: all},
                {tag: "frozen", set: {group_joined: true, group_frozen: true}, present: [], all: all},
                {tag: "frozen invitation", set: {group_frozen: true}, present: [], all: all},
                {tag: "details, admin", set: {group_joined: true, group_details_open: true, group_is_admin: true},
                 present: ["GroupDetailsEditor", "GroupComposerRow", "LeaveGroupButton"], all: all},
                {tag: "details, other member", set: {group_joined: true, group_details_open: true},
                 present: ["GroupComposerRow", "LeaveGroupButton"], all: all},
                {tag: "replying", set: {group_joined: true, group_reply_id: "gm-1"},
                 present: ["CancelReplyButton", "GroupComposerRow"], all: all},
                {tag: "text in a frozen group", set: {group_frozen: true, group_composer_text: "draft"},
                 present: ["ClearComposerButton"], all: all},
                {tag: "no group open", set: {current_group_id: ""}, present: [], all: all},
            ]
        }

        function test_parts_follow_the_group_state(data) {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            harness_window.current_group_id = "g-1"
            for (const key in data.set)
                harness_window[key] = data.set[key]
            for (const name of data.all)
                compare(find(pane, name) !== null, data.present.indexOf(name) >= 0, name)
            // The list absorbs the rest and never drops below 50.
            verify(find(pane, "GroupMessageList").height >= 50)
        }

        function test_group_buttons_pass_their_arguments() {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            ctl.scripted = false
            harness_window.current_group_id = "g-1"
            mouseClick(find(pane, "JoinGroupButton"))
            harness_window.group_joined = true
            harness_window.group_details_open = true
            harness_window.group_composer_ready = true
            harness_window.group_composer_text = "hello all"
            harness_window.group_reply_id = "gm-4"
            laid_out(pane)
            mouseClick(find(pane, "GroupSendButton"))
            mouseClick(find(pane, "ClearComposerButton"))
            mouseClick(find(pane, "LeaveGroupButton"))
            compare(ctl.calls, [["group_action", "accept", "", ""], ["group_action", "send", "hello all", "gm-4"],
                                ["group_action", "discard", "", ""], ["group_action", "leave", "", ""]])
            ctl.clear_calls()
            laid_out(pane)
            mouseClick(find(pane, "CancelReplyButton"))
            compare(harness_window.group_reply_id, "")
            compare(ctl.calls, [["retain_group_composer"]])
            verify(!find(pane, "CancelReplyButton"))
        }

        function test_details_button_toggles_the_details() {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            harness_window.current_group_id = "g-1"
            const details = find(pane, "GroupDetailsButton")
            mouseClick(details)
            verify(harness_window.group_details_open)
            verify(find(pane, "LeaveGroupButton"))
            mouseClick(details)
            verify(!harness_window.group_details_open)
            compare(details.text, "Details")
        }

        function test_each_typed_character_asks_to_keep_the_text() {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            ctl.scripted = false
            harness_window.current_group_id = "g-1"
            harness_window.group_joined = true
            laid_out(pane)
            const field = find(pane, "GroupComposerInput")
            mouseClick(field)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            keyClick(Qt.Key_C)
            compare(harness_window.group_composer_text, "abc")
            compare(ctl.count_of("retain_group_composer"), 3)
            harness_window.group_composer_text = "loaded"
            compare(field.text, "loaded")
            compare(ctl.count_of("retain_group_composer"), 3)
            keyClick(Qt.Key_Return)
            compare(ctl.calls.length, 3)
        }

        function test_group_send_enabled_data() {
            return [
                {tag: "ready with text", ready: true, unretained: false, text: "a", enabled: true},
                {tag: "spaces", ready: true, unretained: false, text: "  ", enabled: true},
                {tag: "empty", ready: true, unretained: false, text: "", enabled: false},
                {tag: "not loaded", ready: false, unretained: false, text: "a", enabled: false},
                {tag: "not kept", ready: true, unretained: true, text: "a", enabled: false},
            ]
        }

        function test_group_send_enabled(data) {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            harness_window.current_group_id = "g-1"
            harness_window.group_joined = true
            harness_window.group_composer_ready = data.ready
            harness_window.group_text_unretained = data.unretained
            harness_window.group_composer_text = data.text
            compare(find(pane, "GroupSendButton").enabled, data.enabled)
            compare(find(pane, "GroupComposerRow").height, 44)
        }

        function test_message_rows_and_reply() {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            ctl.scripted = false
            harness_window.current_group_id = "g-1"
            // The rows in the builder's forms: the send time as it writes it, "Message unavailable"
            // for a deleted or expired message, the quote line of an answer.
            ctl.set_group_message_rows([{id: "gm-1", text: "mine", meta: "0", live: true, outgoing: true},
                                        {id: "gm-2", text: "Message unavailable", meta: "2023-11-14 22:13", live: false},
                                        {id: "gm-3", text: "\u21aa " + "q".repeat(160) + "\n" + "long ".repeat(200),
                                         meta: "2023-11-14 22:14", live: true}])
            const list = find(pane, "GroupMessageList")
            settle(list)
            const rows = find_all(list, "GroupMessageItem", []).sort((a, b) => a.y - b.y)
            compare(rows.length, 3)
            compare(String(rows[0].color), "#eaf1ff")
            compare(String(rows[1].color), "#f1f2f4")
            // Each row holds its whole text, the send time under it and Reply at its own width.
            compare(rows[1].height, 80)
            for (const r of rows) {
                const body = find(r, "GroupMessageText")
                const meta = find(r, "GroupMessageMeta")
                compare(body.height, body.implicitHeight)
                verify(body.y + body.height <= meta.y)
                const reply = find(r, "GroupReplyButton")
                verify(meta.y + meta.height <= (reply ? reply.mapToItem(r, 0, 0).y : r.height - 10))
                if (reply) {
                    compare(reply.width, 84)
                    verify(reply.mapToItem(r, 0, 0).y + reply.height <= r.height - 10)
                }
            }
            verify(find(rows[2], "GroupMessageText").lineCount > 5)
            compare(find(rows[0], "GroupMessageMeta").text, "0")
            compare(find(rows[1], "GroupMessageMeta").text, "2023-11-14 22:13")
            verify(!find(rows[1], "GroupReplyButton"))
            mouseClick(find(rows[0], "GroupReplyButton"))
            mouseClick(find(rows[2], "GroupReplyButton"))
            compare(harness_window.group_reply_id, "gm-3")
            compare(ctl.calls, [["retain_group_composer"], ["retain_group_composer"]])
        }

        function test_editor_name_and_action() {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            ctl.scripted = false
            harness_window.group_details_open = true
            harness_window.group_is_admin = true
            laid_out(pane)
            const editor = find(pane, "GroupDetailsEditor")
            verify(find(editor, "GroupNamePlaceholder"))
            const action = find(editor, "GroupEditorAction")
            compare(action.text, "Create group")
            mouseClick(action)
            mouseClick(find(editor, "GroupNameInput"))
            keyClick(Qt.Key_Z)
            verify(!find(editor, "GroupNamePlaceholder"))
            compare(find(pane, "GroupTitle").text, "z")
            harness_window.current_group_id = "g-1"
            compare(action.text, "Update members")
            mouseClick(action)
            compare(ctl.calls, [["group_action", "create", "", ""], ["group_action", "update", "z", ""]])
        }

        function test_member_strip_shares_and_overflows() {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            harness_window.group_details_open = true
            harness_window.group_is_admin = true
            ctl.set_group_member_rows([{name: "A", contact_id: 4, selected: true}, {name: "B", contact_id: 9}])
            laid_out(pane)
            const strip = find(pane, "GroupMemberStrip")
            let toggles = find_all(strip, "GroupMemberToggle", []).sort((a, b) => a.x - b.x)
            compare(toggles.length, 2)
            compare(toggles[0].x, 0)
            compare(toggles[0].width, toggles[1].width)
            compare(toggles[1].x + toggles[1].width, strip.width)
            verify(String(toggles[0].icon).indexOf("check") >= 0)
            verify(String(toggles[1].icon).indexOf("plus") >= 0)
            ctl.scripted = false
            mouseClick(toggles[1])
            compare(ctl.calls, [["toggle_recipient", 9]])
            const many = []
            for (let i = 0; i < 12; ++i)
                many.push({name: "M" + i, contact_id: i})
            ctl.set_group_member_rows(many)
            laid_out(pane)
            toggles = find_all(strip, "GroupMemberToggle", []).sort((a, b) => a.x - b.x)
            compare(toggles.length, 12)
            for (const t of toggles)
                compare(t.width, 84)
            compare(toggles[11].x, 11 * 84)
            verify(toggles[11].x + 84 > strip.width)
        }

        // --- new chat dialog ---

        function test_dialog_follows_the_selection_data() {
            return [
                {tag: "none", n: 0, can: false, name: "", subtitle: "Choose recipients", action: "Chat",
                 enabled: false, section: false},
                {tag: "one", n: 1, can: false, name: "", subtitle: "Choose recipients", action: "Chat",
                 enabled: true, section: false},
                {tag: "two, unnamed", n: 2, can: true, name: "", subtitle: "2 recipients \u00b7 Brisel group",
                 action: "Create group", enabled: false, section: true},
                {tag: "two, named", n: 2, can: true, name: "Club", subtitle: "2 recipients \u00b7 Brisel group",
                 action: "Create group", enabled: true, section: true},
                {tag: "two, blank name", n: 2, can: true, name: " ", subtitle: "2 recipients \u00b7 Brisel group",
                 action: "Create group", enabled: true, section: true},
                {tag: "two, one ineligible", n: 2, can: false, name: "Club",
                 subtitle: "2 recipients \u00b7 Brisel group", action: "Create group", enabled: false, section: true},
                {tag: "seven", n: 7, can: true, name: "Club", subtitle: "7 recipients \u00b7 Brisel group",
                 action: "Create group", enabled: true, section: true},
            ]
        }

        function test_dialog_follows_the_selection(data) {
            const dialog = createTemporaryObject(dialog_component, top, {win: harness_window, width: 1000,
                                                                         height: 700})
            harness_window.selected_recipient_count = data.n
            harness_window.can_create_group = data.can
            harness_window.new_group_title = data.name
            compare(find(dialog, "NewChatSubtitle").text, data.subtitle)
            const action = find(dialog, "NewChatAction")
            compare(action.text, data.action)
            compare(action.enabled, data.enabled)
            const section = find(dialog, "NewGroupNameSection")
            compare(section !== null, data.section)
            if (section)
                compare(find(section, "NewGroupNameInput").text, data.name)
        }

        function test_group_name_placeholder_only_while_the_name_is_empty() {
            const dialog = createTemporaryObject(dialog_component, top, {win: harness_window, width: 1000,
                                                                         height: 700})
            harness_window.selected_recipient_count = 2
            harness_window.new_group_title = ""
            laid_out(dialog)
            const section = find(dialog, "NewGroupNameSection")
            let hint = find(section, "NewGroupNamePlaceholder")
            compare(hint.text, "Name your group")
            compare(hint.font.pixelSize, 13)
            compare(String(hint.color), "#9299a2")
            const input = find(section, "NewGroupNameInput")
            compare(hint.mapToItem(input, 0, 0).x, 1)
            compare(hint.height, 40)
            mouseClick(input)
            keyClick(Qt.Key_Q)
            compare(harness_window.new_group_title, "q")
            verify(!find(section, "NewGroupNamePlaceholder"))
            keyClick(Qt.Key_Backspace)
            compare(harness_window.new_group_title, "")
            compare(find(section, "NewGroupNamePlaceholder").text, "Name your group")
        }

        function test_ticking_recipients_through_the_double() {
            contacts(9)
            const dialog = createTemporaryObject(dialog_component, top, {win: harness_window, width: 1000,
                                                                         height: 700})
            harness_window.start_new_chat()
            const list = find(dialog, "RecipientList")
            // The row of contact i, scrolled into view (the list shrinks when the name section comes).
            function row(i) {
                laid_out(dialog)
                list.positionViewAtIndex(i, ListView.Contain)
                settle(list)
                return list.itemAtIndex(i)
            }
            compare(find(row(0), "RecipientMark").text, "\u25cb")
            for (let i = 0; i < 8; ++i)
                mouseClick(row(i))
            // The eighth is ignored by the handler; nothing on screen marks it.
            compare(harness_window.selected_recipient_count, 7)
            compare(find(row(7), "RecipientMark").text, "\u25cb")
            compare(String(row(7).color), "#ffffff")
            compare(find(row(0), "RecipientMark").text, "\u2713")
            compare(String(row(0).color), "#eef3fb")
            // One ineligible recipient (index 2) holds the group back with the notice.
            compare(harness_window.new_chat_status, "Each recipient must support private groups.")
            verify(!find(dialog, "NewChatAction").enabled)
            mouseClick(row(2))
            compare(harness_window.new_chat_status, "")
            laid_out(dialog)
            const input = find(dialog, "NewGroupNameInput")
            mouseClick(input)
            keyClick(Qt.Key_Q)
            compare(harness_window.new_group_title, "q")
            // Untick down to one and back to two: the name is still there.
            for (const i of [1, 3, 4, 5, 6])
                mouseClick(row(i))
            compare(harness_window.selected_recipient_count, 1)
            verify(!find(dialog, "NewGroupNameSection"))
            mouseClick(row(1))
            laid_out(dialog)
            compare(find(dialog, "NewGroupNameInput").text, "q")
            mouseClick(find(dialog, "NewChatAction"))
            verify(!harness_window.new_chat_dialog_open)
            compare(harness_window.active_page, 3)
            compare(harness_window.group_title, "q")
        }

        function test_cancel_only_closes() {
            const dialog = createTemporaryObject(dialog_component, top, {win: harness_window, width: 1000,
                                                                         height: 700})
            ctl.scripted = false
            harness_window.new_chat_dialog_open = true
            harness_window.selected_recipient_count = 2
            harness_window.new_group_title = "kept"
            harness_window.new_chat_status = "kept too"
            mouseClick(find(dialog, "NewChatCancel"))
            verify(!harness_window.new_chat_dialog_open)
            compare(harness_window.new_group_title, "kept")
            compare(harness_window.new_chat_status, "kept too")
            compare(ctl.calls, [])
            keyClick(Qt.Key_Escape)
            compare(ctl.calls, [])
        }

        function test_every_text_is_plain() {
            const markup = "<img src=\"http://127.0.0.1:9/x.png\"><b>Brisel \u00b7 group</b>\u202e"
            harness_window.current_group_id = "g-1"
            harness_window.group_title = markup
            harness_window.group_status = markup
            harness_window.group_details_open = true
            harness_window.group_is_admin = true
            harness_window.group_joined = true
            harness_window.group_reply_id = "gm-1"
            harness_window.group_composer_text = markup
            harness_window.selected_recipient_count = 2
            harness_window.new_chat_status = markup
            ctl.set_group_message_rows([{id: "gm-1", text: markup, meta: markup, live: true}])
            ctl.set_group_member_rows([{name: markup, contact_id: 1}])
            ctl.set_new_chat_rows([{name: markup, contact_id: 1, selected: true}])
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 650})
            const dialog = createTemporaryObject(dialog_component, top, {win: harness_window, width: 1000,
                                                                         height: 700})
            settle(find(pane, "GroupMessageList"))
            settle(find(dialog, "RecipientList"))
            let texts = 0
            function walk(n) {
                if (n.textFormat !== undefined && n.lineCount !== undefined && n.elide !== undefined) {
                    compare(n.textFormat, Text.PlainText, "text " + n.objectName)
                    ++texts
                }
                const kids = n.children || []
                for (let i = 0; i < kids.length; ++i)
                    walk(kids[i])
            }
            walk(pane)
            walk(dialog)
            verify(texts > 12, "texts seen: " + texts)
            verify(find(pane, "GroupTitle").text.startsWith("<img"))
        }

        function test_card_is_centred_and_backdrop_swallows_input() {
            const recorder = createTemporaryObject(recorder_component, top, {width: 400, height: 400})
            const backdrop = createTemporaryObject(backdrop_component, top, {width: 400, height: 400})
            const dialog = createTemporaryObject(dialog_component, top, {win: harness_window, width: 400,
                                                                         height: 400})
            const card = find(dialog, "NewChatCard")
            compare(card.x, -40)
            compare(card.y, -70)
            compare(card.width, 480)
            compare(card.height, 540)
            mousePress(top, 5, 395)
            mouseRelease(top, 5, 395)
            mouseWheel(top, 395, 395, 0, -120)
            compare(recorder.presses, 0)
            compare(recorder.wheels, 0)
            backdrop.destroy()
            dialog.destroy()
            wait(0)
            mousePress(top, 5, 395)
            mouseRelease(top, 5, 395)
            compare(recorder.presses, 1)
        }
    }
}
