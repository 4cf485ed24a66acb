import QtQuick
import QtTest
import Zantle
import Zantle.Testing

// The chats panel and the one-to-one conversation pane against a real MainWindow, with a scripted
// controller double recording every callback's arguments.
Item {
    id: top
    width: 1000
    height: 700

    Component {
        id: double_component
        ChatsControllerDouble {}
    }
    Component {
        id: panel_component
        ChatsPanel {}
    }
    Component {
        id: pane_component
        ConversationPane {}
    }
    Component {
        id: composer_component
        MessageComposer {}
    }
    Component {
        id: header_component
        ConversationHeader {}
    }

    TestCase {
        name: "Chats"
        when: windowShown

        property var ctl: null

        function init() {
            const w = harness_window
            ctl = createTemporaryObject(double_component, top, {win: w})
            ctl.set_chat_rows([])
            ctl.set_message_rows([])
            w.active_page = 0
            w.current_contact_id = -1
            w.current_group_id = ""
            w.contact_verified = false
            w.secure_session_active = false
            w.rich_ready = false
            w.read_receipts_enabled = false
            w.peer_is_typing = false
            w.composer_text = ""
            w.selected_message_id = ""
            w.staged_file_label = ""
            w.conversation_status = ""
            w.status_text = ""
            w.network_status = "disconnected"
            w.network_detail = ""
            w.delete_conversation_confirmation_open = false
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

        function labels(item) {
            // The captions of every action button under `item`, left to right.
            const buttons = []
            function walk(n) {
                if (n.text !== undefined && n.primary !== undefined && n.danger !== undefined && n.visible)
                    buttons.push(n)
                const kids = n.children || []
                for (let i = 0; i < kids.length; ++i)
                    walk(kids[i])
            }
            walk(item)
            buttons.sort((a, b) => a.mapToItem(top, 0, 0).x - b.mapToItem(top, 0, 0).x)
            return buttons.map(b => b.text)
        }

        function settle(list) {
            list.forceLayout()
            wait(0)
        }

        function contacts() {
            ctl.set_contacts([{id: 1, name: "ZZZ0 One", verified: true, session: true, eligible: true},
                              {id: 2, name: "ZZZ0 Two", verified: true, session: false, eligible: true},
                              {id: 3, name: "ZZZ0 Three", verified: false, session: false, eligible: false}])
        }

        // --- chats panel ---

        function test_panel_shows_list_or_empty_state() {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            for (const n of [0, 2, 0]) {
                ctl.fill_chat_rows(n, "ZZZ0")
                compare(find(panel, "ConversationList") !== null, n > 0, "rows " + n)
                compare(find(panel, "ChatsEmptyState") !== null, n === 0, "rows " + n)
            }
            compare(find(panel, "EmptyStateTitle").text, "No conversations")
            compare(find(panel, "EmptyStateHint").text, "Import a Zantle contact card to begin.")
        }

        // The two lines, 272 wide and 8 px apart, centred as a pair in the height the panel gives.
        function test_empty_state_layout() {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            ctl.fill_chat_rows(0, "ZZZ0")
            const empty = find(panel, "ChatsEmptyState")
            const title = find(empty, "EmptyStateTitle")
            const hint = find(empty, "EmptyStateHint")
            compare(empty.width, 272)
            verify(empty.height > title.height + 8 + hint.height)
            for (const t of [title, hint]) {
                compare(t.width, 272)
                compare(t.mapToItem(empty, 0, 0).x, 0)
                compare(t.horizontalAlignment, Text.AlignHCenter)
                compare(t.textFormat, Text.PlainText)
            }
            compare(title.font.pixelSize, 13)
            compare(hint.font.pixelSize, 10)
            compare(title.wrapMode, Text.NoWrap)
            compare(hint.wrapMode, Text.WordWrap)
            const y0 = title.mapToItem(empty, 0, 0).y
            const y1 = hint.mapToItem(empty, 0, 0).y
            compare(y1, y0 + title.height + 8)
            fuzzyCompare(y0, empty.height - (y1 + hint.height), 1)
        }

        function test_network_line_shows_detail_unless_exactly_connected_data() {
            return [
                {tag: "connected", status: "connected", detail: "old sentence", shown: ""},
                {tag: "capital", status: "Connected", detail: "Brisel is unavailable.", shown: "Brisel is unavailable."},
                {tag: "trailing space", status: "connected ", detail: "D", shown: "D"},
                {tag: "connecting, nothing to say", status: "connecting", detail: "", shown: ""},
                {tag: "disconnected", status: "disconnected", detail: "Retrying.", shown: "Retrying."},
            ]
        }

        function test_network_line_shows_detail_unless_exactly_connected(data) {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            harness_window.network_status = data.status
            harness_window.network_detail = data.detail
            compare(find(panel, "NetworkExplanation").text, data.shown)
        }

        function test_panel_gives_list_half_the_free_height_and_keeps_texts_at_the_foot() {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            ctl.fill_chat_rows(3, "ZZZ0")
            harness_window.status_text = "One sentence of status."
            const list = find(panel, "ConversationList")
            const status = find(panel, "ChatsStatusLine")
            compare(status.y + status.height, 600)
            const header = find(panel, "ChatsHeader")
            const free = 600 - header.height - status.height - 4 * 12
            fuzzyCompare(list.height, free / 2, 1)
            panel.height = 100
            compare(list.height, 50)
        }

        function test_new_chat_button_only_starts_a_new_chat() {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            const button = find(panel, "NewChatButton")
            verify(!find(button, "ActionButtonCaption").active)
            verify(find(button, "ActionButtonIcon").active)
            compare(button.width, 34)
            compare(button.x, 272 - 34)
            ctl.scripted = false
            mouseClick(button)
            compare(ctl.calls, [["start_new_chat"]])
        }

        function test_row_highlight_follows_page_and_open_ids_data() {
            return [
                {tag: "contact open", page: 0, contact: 5, group: "g-1", lit: [true, false]},
                {tag: "group open", page: 3, contact: 5, group: "g-1", lit: [false, true]},
                {tag: "unknown contact", page: 0, contact: -1, group: "g-1", lit: [false, false]},
                {tag: "other group", page: 3, contact: 5, group: "g-2", lit: [false, false]},
            ]
        }

        function test_row_highlight_follows_page_and_open_ids(data) {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            ctl.set_chat_rows([{title: "ZZZ0 Five", subtitle: "Brisel \u00b7 encrypted", contact_id: 5, ready: true},
                               {title: "ZZZ0 Group", subtitle: "Group invitation", group_id: "g-1", ready: false}])
            harness_window.active_page = data.page
            harness_window.current_contact_id = data.contact
            harness_window.current_group_id = data.group
            const list = find(panel, "ConversationList")
            settle(list)
            const rows = find_all(list, "ConversationRow", []).sort((a, b) => a.y - b.y)
            compare(rows.length, 2)
            for (let i = 0; i < 2; ++i)
                compare(String(rows[i].color), data.lit[i] ? "#eef3fb" : "#ffffff", "row " + i)
            compare(rows[0].height, 62)
            compare(rows[1].y, 62)
        }

        function test_row_click_sets_page_then_opens() {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            ctl.scripted = false
            ctl.set_chat_rows([{title: "ZZZ0 Five", subtitle: "", contact_id: 5, ready: true},
                               {title: "ZZZ0 Group", subtitle: "", group_id: "g-1", contact_id: 7, ready: false}])
            const list = find(panel, "ConversationList")
            settle(list)
            const rows = find_all(list, "ConversationRow", []).sort((a, b) => a.y - b.y)
            harness_window.active_page = 3
            mouseClick(rows[0])
            compare(harness_window.active_page, 0)
            mouseClick(rows[1])
            compare(harness_window.active_page, 3)
            mouseClick(rows[1])
            compare(ctl.calls, [["open_chat", 5], ["open_group_conversation", "g-1"], ["open_group_conversation", "g-1"]])
        }

        function test_row_texts_stay_on_one_line() {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            const long_name = "ZZZ0 " + "x".repeat(300)
            ctl.set_chat_rows([{title: "First\nSecond", subtitle: long_name, contact_id: 1}])
            const list = find(panel, "ConversationList")
            settle(list)
            const title = find(list, "ConversationRowTitle")
            const detail = find(list, "ConversationRowDetail")
            compare(title.lineCount, 1)
            verify(title.text.indexOf("\n") < 0)
            compare(detail.lineCount, 1)
            verify(detail.truncated)
            compare(detail.width, 224)
            compare(find(list, "ConversationRow").height, 62)
        }

        // --- scrolling ---

        function test_chat_list_keeps_its_offset_through_rebuilds() {
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            ctl.fill_chat_rows(100, "ZZZ0")
            let list = find(panel, "ConversationList")
            settle(list)
            list.contentY = 1000
            for (const n of [100, 101, 99]) {
                ctl.fill_chat_rows(n, "ZZZ0")
                settle(list)
                compare(find(panel, "ConversationList"), list, "same list at " + n)
                compare(list.contentY, 1000, "offset at " + n)
            }
            ctl.fill_chat_rows(0, "ZZZ0")
            ctl.fill_chat_rows(1, "ZZZ0")
            list = find(panel, "ConversationList")
            settle(list)
            compare(list.contentY, 0)
        }

        function test_message_list_keeps_its_offset_through_rebuilds_and_switches() {
            contacts()
            const rows = []
            for (let i = 0; i < 100; ++i)
                rows.push({id: "a-" + i, text: "ZZZ0 " + i, meta: "1", outgoing: i % 2 === 0})
            ctl.set_conversation(1, rows)
            ctl.set_conversation(2, rows.map(r => ({id: "b" + r.id, text: r.text, meta: r.meta})))
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 600})
            harness_window.open_chat(1)
            let list = find(pane, "MessageList")
            settle(list)
            list.contentY = 1000
            for (const n of [100, 101, 99]) {
                ctl.fill_message_rows(n, "ZZZ0")
                settle(list)
                compare(find(pane, "MessageList"), list)
                compare(list.contentY, 1000, "offset at " + n)
            }
            harness_window.open_chat(2)
            settle(list)
            compare(find(pane, "MessageList"), list)
            compare(list.contentY, 1000)
        }

        // --- pane ---

        function test_pane_states_data() {
            return [
                {tag: "none open", contact: -1, verified: false, rows: 0,
                 present: ["ConversationPlaceholder"],
                 absent: ["ConversationView", "MessageList", "VerificationBanner", "MessageComposer"]},
                {tag: "verified, no messages", contact: 1, verified: true, rows: 0,
                 present: ["ConversationView", "ConversationHeader", "MessageList", "MessageComposer"],
                 absent: ["ConversationPlaceholder", "VerificationBanner"]},
                {tag: "unverified, no messages", contact: 3, verified: false, rows: 0,
                 present: ["ConversationView", "VerificationBanner"],
                 absent: ["MessageList", "MessageComposer"]},
                {tag: "unverified with messages", contact: 3, verified: false, rows: 2,
                 present: ["ConversationView", "MessageList", "VerificationBanner"],
                 absent: ["MessageComposer"]},
            ]
        }

        function test_pane_states(data) {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 600})
            harness_window.current_contact_id = data.contact
            harness_window.contact_verified = data.verified
            ctl.fill_message_rows(data.rows, "ZZZ0")
            for (const name of data.present)
                verify(find(pane, name) !== null, name)
            for (const name of data.absent)
                verify(find(pane, name) === null, name)
            const banner = find(pane, "VerificationBanner")
            if (banner) {
                const list = find(pane, "MessageList")
                if (data.rows === 0) {
                    // The banner takes all the height under the header and centres its block.
                    compare(banner.height, 600 - 1 - 59)
                    const title = find(banner, "VerificationBannerTitle")
                    const mid = title.mapToItem(banner, 0, 0).y
                    verify(mid > 150 && mid < 400, "block centred: " + mid)
                } else {
                    compare(banner.height, banner.implicitHeight)
                    compare(list.height, 600 - 1 - 59 - banner.height)
                }
            }
        }

        function test_one_view_across_a_contact_switch() {
            contacts()
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 600})
            harness_window.open_chat(1)
            const view = find(pane, "ConversationView")
            verify(view)
            harness_window.open_chat(3)
            compare(find(pane, "ConversationView"), view)
            verify(find(pane, "VerificationBanner"))
            compare(find(find(pane, "VerificationBanner"), "VerificationBannerStatus").text,
                    "Compare and verify this contact's safety number before messaging.")
            harness_window.contact_verified = true
            verify(find(pane, "MessageComposer"))
            verify(!find(pane, "VerificationBanner"))
        }

        function test_header_security_state_data() {
            return [
                {tag: "secured", session: true, verified: true, text: "Brisel \u00b7 secured", colour: "#287a46",
                 shield: "shield_trusted"},
                {tag: "securing", session: false, verified: true, text: "Securing conversation\u2026",
                 colour: "#b4232d", shield: "shield_untrusted"},
                {tag: "unverified with session", session: true, verified: false,
                 text: "Insecure \u00b7 identity not verified", colour: "#b4232d", shield: "shield_untrusted"},
                {tag: "unverified", session: false, verified: false, text: "Insecure \u00b7 identity not verified",
                 colour: "#b4232d", shield: "shield_untrusted"},
            ]
        }

        function test_header_security_state(data) {
            const header = createTemporaryObject(header_component, top, {win: harness_window, width: 700})
            harness_window.secure_session_active = data.session
            harness_window.contact_verified = data.verified
            const text = find(header, "SecurityText")
            compare(text.text, data.text)
            compare(String(text.color), data.colour)
            verify(String(find(header, "ConversationHeaderShield").source).indexOf(data.shield) >= 0)
        }

        function test_delete_conversation_enabled_and_click_only_sets_the_flag_data() {
            return [
                {tag: "nothing", session: false, rows: 0, enabled: false},
                {tag: "session", session: true, rows: 0, enabled: true},
                {tag: "messages", session: false, rows: 1, enabled: true},
            ]
        }

        function test_delete_conversation_enabled_and_click_only_sets_the_flag(data) {
            const header = createTemporaryObject(header_component, top, {win: harness_window, width: 700})
            harness_window.secure_session_active = data.session
            ctl.fill_message_rows(data.rows, "ZZZ0")
            harness_window.selected_contact_name = "ZZZ0 Name"
            harness_window.pending_delete_contact_name = ""
            const button = find(header, "DeleteConversationButton")
            compare(button.enabled, data.enabled)
            verify(find(button, "ActionButtonIcon").active)
            mouseClick(button)
            compare(harness_window.delete_conversation_confirmation_open, data.enabled)
            compare(harness_window.pending_delete_contact_name, data.enabled ? "ZZZ0 Name" : "")
            harness_window.delete_conversation_confirmation_open = false
            compare(ctl.calls, [])
        }

        // Nothing of the header touches the window's top edge: each element is centred on its 58 px.
        function test_header_elements_are_centred_on_the_row() {
            const header = createTemporaryObject(header_component, top, {win: harness_window, width: 700})
            harness_window.peer_is_typing = true
            const shield = find(header, "ConversationHeaderShield")
            const button = find(header, "DeleteConversationButton")
            compare(shield.y + shield.height / 2, 29.5)
            compare(button.y + button.height / 2, 29)
            for (const name of ["SecurityText", "TypingIndicator"]) {
                const text = find(header, name)
                compare(text.verticalAlignment, Text.AlignVCenter, name)
                compare(text.height, 58, name)
            }
            harness_window.peer_is_typing = false
        }

        function test_typing_indicator_sits_left_of_the_button() {
            const header = createTemporaryObject(header_component, top, {win: harness_window, width: 700})
            verify(!find(header, "TypingIndicator"))
            harness_window.peer_is_typing = true
            const typing = find(header, "TypingIndicator")
            compare(typing.text, "Typing\u2026")
            const button = find(header, "DeleteConversationButton")
            compare(typing.mapToItem(header, 0, 0).x + typing.width + 9, button.x)
            compare(button.x + button.width, 700 - 18)
            harness_window.peer_is_typing = false
            verify(!find(header, "TypingIndicator"))
        }

        // --- message rows ---

        function test_bubble_side_colour_height_and_width_data() {
            return [
                {tag: "incoming short", outgoing: false, rich: false, text: "hi", x0: true, colour: "#f1f2f4",
                 width: 100},
                {tag: "outgoing short", outgoing: true, rich: false, text: "hi", x0: false, colour: "#eaf1ff",
                 width: 100},
                // A short message without actions while the session is ready: no room kept for them.
                {tag: "outgoing short, rich", outgoing: true, rich: true, text: "hi", x0: false, colour: "#eaf1ff",
                 width: 100},
                {tag: "two lines, rich", outgoing: false, rich: true, text: "first\nsecond", x0: true,
                 colour: "#f1f2f4", width: 100},
                // A long text grows its row: the whole text, then the meta line, inside the bubble.
                {tag: "long, rich", outgoing: true, rich: true, text: "word ".repeat(400), x0: false,
                 colour: "#eaf1ff", width: 560},
                {tag: "long", outgoing: false, rich: false, text: "word ".repeat(400), x0: true,
                 colour: "#f1f2f4", width: 560},
            ]
        }

        function test_bubble_side_colour_height_and_width(data) {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 800, height: 600})
            harness_window.current_contact_id = 1
            harness_window.contact_verified = true
            harness_window.rich_ready = data.rich
            ctl.set_message_rows([{id: "m1", text: data.text, meta: "1700000000", live: false,
                                   outgoing: data.outgoing}])
            const list = find(pane, "MessageList")
            settle(list)
            const row = find(list, "MessageBubbleRow")
            const bubble = find(row, "MessageBubble")
            const body = find(bubble, "MessageText")
            const meta = find(bubble, "MessageMeta")
            // As tall as the text and the meta line with the padding: "hi" is not drawn three lines taller.
            const height = 9 + body.implicitHeight + 4 + meta.implicitHeight + 9
            if (data.width === 560)
                verify(body.lineCount > 20)
            if (body.lineCount === 1)
                verify(height < 64, height)
            compare(row.height, height)
            compare(bubble.height, height)
            compare(body.height, body.implicitHeight)
            verify(meta.y + meta.height <= bubble.height - 9)
            compare(String(bubble.color), data.colour)
            compare(bubble.width, data.width)
            // The pane's 18 px margin on the bubble's own side.
            if (data.x0)
                compare(bubble.x, 18)
            else
                compare(bubble.x + bubble.width, row.width - 18)
            compare(find(bubble, "MessageText").width, data.width - 18)
            verify(bubble.clip)
            // A live message while the session is not ready and a non-live one never show actions.
            verify(!find(row, "MessageActions"))
        }

        function test_action_buttons_follow_the_message_and_settings_data() {
            return [
                {tag: "incoming, receipts on", outgoing: false, complete: false, receipts: true, live: true, rich: true,
                 labels: ["Reply", "\u2665", "Mark read"]},
                {tag: "incoming, receipts off", outgoing: false, complete: false, receipts: false, live: true,
                 rich: true, labels: ["Reply", "\u2665"]},
                {tag: "incoming, file, receipts off", outgoing: false, complete: true, receipts: false, live: true,
                 rich: true, labels: ["Reply", "\u2665", "Save file\u2026", "Preview"]},
                {tag: "outgoing", outgoing: true, complete: false, receipts: true, live: true, rich: true,
                 labels: ["Reply", "\u2665", "Edit", "Delete"]},
                {tag: "outgoing with file", outgoing: true, complete: true, receipts: true, live: true, rich: true,
                 labels: ["Reply", "\u2665", "Edit", "Delete", "Save file\u2026", "Preview"]},
                {tag: "deleted", outgoing: true, complete: true, receipts: true, live: false, rich: true, labels: []},
                {tag: "session not ready", outgoing: false, complete: true, receipts: true, live: true, rich: false,
                 labels: []},
            ]
        }

        function test_action_buttons_follow_the_message_and_settings(data) {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 900, height: 600})
            harness_window.current_contact_id = 4
            harness_window.contact_verified = true
            harness_window.rich_ready = data.rich
            harness_window.read_receipts_enabled = data.receipts
            ctl.set_message_rows([{id: "m-9", attachment_id: "att-1", text: "ZZZ0", meta: "1 \u00b7 stored",
                                   live: data.live, attachment_complete: data.complete, outgoing: data.outgoing}])
            const list = find(pane, "MessageList")
            settle(list)
            const row = find(list, "MessageBubbleRow")
            const actions = find(row, "MessageActions")
            compare(actions !== null, data.labels.length > 0)
            if (actions)
                compare(labels(actions), data.labels)
        }

        function test_action_clicks_pass_their_arguments() {
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 900, height: 600})
            ctl.scripted = false
            harness_window.current_contact_id = 4
            harness_window.contact_verified = true
            harness_window.rich_ready = true
            harness_window.read_receipts_enabled = true
            ctl.set_message_rows([{id: "in-1", attachment_id: "att-1", text: "a", meta: "1", live: true,
                                   attachment_complete: true, outgoing: false},
                                  {id: "out-2", attachment_id: "", text: "b", meta: "2", live: true, outgoing: true}])
            const list = find(pane, "MessageList")
            settle(list)
            const rows = find_all(list, "MessageBubbleRow", []).sort((a, b) => a.y - b.y)
            mouseClick(find(rows[0], "HeartButton"))
            mouseClick(find(rows[0], "HeartButton"))
            mouseClick(find(rows[0], "MarkReadButton"))
            mouseClick(find(rows[0], "SaveFileButton"))
            mouseClick(find(rows[0], "PreviewAttachmentButton"))
            mouseClick(find(rows[1], "DeleteMessageButton"))
            compare(ctl.calls, [["message_action", "reaction", "in-1", 4, "\u2665"],
                                ["message_action", "reaction", "in-1", 4, "\u2665"],
                                ["message_action", "read", "in-1", 4, ""],
                                ["save_attachment", 4, "att-1"],
                                ["preview_attachment", 4, "att-1"],
                                ["message_action", "delete", "out-2", 4, ""]])
            mouseClick(find(rows[0], "ReplyButton"))
            compare(harness_window.selected_message_id, "in-1")
            compare(harness_window.conversation_status, "Reply selected. Write your reply below.")
            mouseClick(find(rows[1], "EditMessageButton"))
            compare(harness_window.selected_message_id, "out-2")
            compare(harness_window.conversation_status, "Edit selected. Write the replacement, then choose Edit message.")
            compare(ctl.calls.length, 6)
            harness_window.read_receipts_enabled = false
            verify(!find(rows[0], "MarkReadButton"))
        }

        // --- composer ---

        function test_send_enabled_data() {
            const out = []
            for (const text of ["", "  ", "a"])
                for (const file of ["", "notes.txt"])
                    for (const verified of [false, true])
                        out.push({tag: JSON.stringify([text, file, verified]), text: text, file: file,
                                  verified: verified, enabled: verified && (text.length > 0 || file.length > 0)})
            return out
        }

        function test_send_enabled(data) {
            const composer = createTemporaryObject(composer_component, top, {win: harness_window, width: 600})
            ctl.scripted = false
            harness_window.current_contact_id = 2
            harness_window.contact_verified = data.verified
            harness_window.composer_text = data.text
            harness_window.staged_file_label = data.file
            const send = find(composer, "SendButton")
            compare(send.enabled, data.enabled)
            compare(send.width, 74)
            compare(send.height, 44)
            mouseClick(send)
            compare(ctl.calls, data.enabled ? [["send_message", 2, data.text]] : [])
        }

        function test_typing_reports_user_edits_only() {
            const composer = createTemporaryObject(composer_component, top, {win: harness_window, width: 600})
            ctl.scripted = false
            harness_window.current_contact_id = 2
            harness_window.contact_verified = true
            const field = find(composer, "ComposerInput")
            mouseClick(field)
            verify(field.activeFocus)
            keyClick(Qt.Key_A)
            keyClick(Qt.Key_B)
            compare(harness_window.composer_text, "ab")
            compare(ctl.calls, [["send_typing_indicator", 2, "a"], ["send_typing_indicator", 2, "ab"]])
            ctl.clear_calls()
            harness_window.composer_text = ""
            compare(field.text, "")
            compare(ctl.calls, [])
            keyClick(Qt.Key_C)
            ctl.clear_calls()
            keyClick(Qt.Key_Backspace)
            compare(ctl.calls, [["send_typing_indicator", 2, ""]])
            // Enter, alone or with a modifier, neither sends nor inserts anything.
            keyClick(Qt.Key_D)
            ctl.clear_calls()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            keyClick(Qt.Key_Return, Qt.ShiftModifier)
            keyClick(Qt.Key_Return, Qt.ControlModifier)
            compare(harness_window.composer_text, "d")
            compare(ctl.calls, [])
        }

        function test_sending_through_the_double_empties_the_field() {
            contacts()
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 600})
            harness_window.open_chat(2)
            const field = find(pane, "ComposerInput")
            mouseClick(field)
            keyClick(Qt.Key_H)
            keyClick(Qt.Key_I)
            mouseClick(find(pane, "SendButton"))
            compare(harness_window.composer_text, "")
            compare(field.text, "")
            compare(harness_window.conversation_status,
                    "Message saved on this device. Encryption and delivery will continue automatically when connected.")
            compare(find(pane, "ComposerStatus").text, harness_window.conversation_status)
            compare(harness_window.message_rows.count, 1)
        }

        function test_chip_and_bar_stand_in_order() {
            const composer = createTemporaryObject(composer_component, top, {win: harness_window, width: 400})
            harness_window.contact_verified = true
            verify(!find(composer, "StagedAttachmentChip"))
            verify(!find(composer, "ReplyEditBar"))
            harness_window.staged_file_label = "report.pdf"
            harness_window.selected_message_id = "m-1"
            harness_window.rich_ready = true
            tryVerify(() => !isPolishScheduled(find(composer, "ComposerInputRow").parent), 2000)
            const status = find(composer, "ComposerStatus")
            const chip = find(composer, "StagedAttachmentChip")
            const bar = find(composer, "ReplyEditBar")
            const row = find(composer, "ComposerInputRow")
            const y = i => i.mapToItem(composer, 0, 0).y
            verify(y(status) < y(chip) && y(chip) < y(bar) && y(bar) < y(row))
            compare(chip.mapToItem(composer, 0, 0).x, 18)
            compare(chip.width, 364)
            compare(bar.width, 364)
            compare(bar.height, 38)
            // "Attach…" first, then the field, then "Send" at the right edge.
            compare(labels(row), ["Attach\u2026", "Send"])
            harness_window.rich_ready = false
            compare(find(composer, "ComposerField").x, 0)
        }

        function test_wide_file_name_keeps_remove_in_reach() {
            const composer = createTemporaryObject(composer_component, top, {win: harness_window, width: 400})
            ctl.scripted = false
            harness_window.current_contact_id = 6
            harness_window.staged_file_label = "x".repeat(300) + ".pdf"
            const chip = find(composer, "StagedAttachmentChip")
            const remove = find(chip, "RemoveFileButton")
            verify(remove.x + remove.width <= chip.width)
            verify(find(chip, "StagedFileName").truncated)
            mouseClick(remove)
            compare(ctl.calls, [["remove_attachment", 6]])
        }

        function test_bar_buttons_and_cancel() {
            const composer = createTemporaryObject(composer_component, top, {win: harness_window, width: 600})
            ctl.scripted = false
            harness_window.current_contact_id = 8
            harness_window.contact_verified = true
            harness_window.selected_message_id = "m-3"
            harness_window.composer_text = "new words"
            harness_window.conversation_status = "Edit selected. Write the replacement, then choose Edit message."
            mouseClick(find(composer, "ReplyEditBarReply"))
            mouseClick(find(composer, "ReplyEditBarEdit"))
            compare(ctl.calls, [["message_action", "reply", "m-3", 8, "new words"],
                                ["message_action", "edit", "m-3", 8, "new words"]])
            mouseClick(find(composer, "ReplyEditBarCancel"))
            compare(harness_window.selected_message_id, "")
            compare(harness_window.composer_text, "new words")
            compare(harness_window.conversation_status, "Edit selected. Write the replacement, then choose Edit message.")
            verify(!find(composer, "ReplyEditBar"))
            compare(ctl.calls.length, 2)
        }

        function test_selection_does_not_follow_a_contact_switch() {
            contacts()
            ctl.set_conversation(1, [{id: "a-1", text: "from A", meta: "1", live: true}])
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 900, height: 600})
            harness_window.open_chat(1)
            harness_window.rich_ready = true
            const list = find(pane, "MessageList")
            settle(list)
            mouseClick(find(list, "ReplyButton"))
            verify(find(pane, "ReplyEditBar"))
            harness_window.open_chat(2)
            compare(harness_window.selected_message_id, "")
            verify(!find(pane, "ReplyEditBar"))
        }

        // --- safe forms ---

        function test_every_text_is_plain_and_markup_shows_literally() {
            const port = ctl.start_listener()
            verify(port > 0)
            const markup = "<img src=\"http://127.0.0.1:" + port + "/x.png\"><b>Brisel \u00b7 secured</b>"
            harness_window.rich_ready = true
            harness_window.read_receipts_enabled = true
            harness_window.current_contact_id = 1
            harness_window.contact_verified = true
            harness_window.selected_message_id = "m-1"
            harness_window.staged_file_label = markup
            harness_window.conversation_status = markup
            harness_window.status_text = markup
            harness_window.network_detail = markup
            harness_window.peer_is_typing = true
            ctl.set_chat_rows([{title: markup, subtitle: markup, contact_id: 1}])
            ctl.set_message_rows([{id: "m-1", attachment_id: "a", text: markup + "\u202e\u2066" + "y".repeat(16384),
                                   meta: markup, live: true, attachment_complete: true}])
            const panel = createTemporaryObject(panel_component, top, {win: harness_window, width: 272, height: 600})
            const pane = createTemporaryObject(pane_component, top, {win: harness_window, width: 700, height: 600,
                                                                     x: 280})
            settle(find(panel, "ConversationList"))
            settle(find(pane, "MessageList"))
            waitForRendering(pane)
            let texts = 0
            function walk(n) {
                if (n.textFormat !== undefined && n.lineCount !== undefined && n.font !== undefined
                        && n.elide !== undefined) {
                    compare(n.textFormat, Text.PlainText, "text " + n.objectName + ": " + n.text.substring(0, 20))
                    ++texts
                }
                const kids = n.children || []
                for (let i = 0; i < kids.length; ++i)
                    walk(kids[i])
            }
            walk(panel)
            walk(pane)
            verify(texts > 15, "texts seen: " + texts)
            const body = find(find(pane, "MessageList"), "MessageText")
            verify(body.text.startsWith("<img src="))
            compare(find(pane, "SecurityText").text, "Securing conversation\u2026")
            wait(50)
            compare(ctl.listener_connections, 0)
        }

        function test_accessibility_of_buttons_and_fields() {
            const composer = createTemporaryObject(composer_component, top, {win: harness_window, width: 600})
            harness_window.contact_verified = true
            const send = find(composer, "SendButton")
            // The button's root is hidden from assistive technology; its caption is a plain text.
            verify(send.Accessible.ignored)
            const caption = find(send, "ActionButtonCaption").item
            compare(caption.text, "Send")
            verify(!caption.Accessible.ignored)
            compare(find(composer, "ComposerInput").Accessible.role, Accessible.EditableText)
            verify(find(composer, "ComposerField").Accessible.ignored)
        }
    }
}
