/*
 * Binds a set of lambdas to a MainWindow's callbacks, so a QML test can drive the chat screens and
 * read back what they asked for. A test first seeds contacts, conversations and groups; the
 * handlers look those stores up, change them and push the result out through the window's setters.
 * Each handler records its call before it looks at scripted_, so the log fills even when the
 * scripted answers are off. The two selection lists and shown_contact_ carry state from one
 * callback to the next, while the set_*_rows and fill_* methods write to the window alone and
 * leave the stores as they were.
 */
#include "ui/tests/qml/chats_controller_double.hpp"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QVariantMap>
#include <QtQml/qqml.h>

namespace zantle::ui::testing {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s_of(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toString().toStdString(); }
bool b_of(const QVariantMap& m, const char* key) { return m.value(QLatin1String(key)).toBool(); }
// The fallback applies only when the key is absent. A value that is present but can't be read as a
// number comes back from toInt() as 0, not as the fallback.
std::int32_t i_of(const QVariantMap& m, const char* key, std::int32_t fallback) {
  const QVariant v = m.value(QLatin1String(key));
  return v.isValid() ? v.toInt() : fallback;
}

// Text made only of blanks gives an empty string, which the send handler relies on to spot an
// empty message. For "  hi \n", first is 2 and last is 3, so substr(2, 2) yields "hi".
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The initialiser is positional: the keys must stay in the order of the fields of MessageEntry,
// since swapping two strings or two bools would still compile. Absent keys become empty strings or
// false.
window::MessageEntry message_of(const QVariantMap& m) {
  return window::MessageEntry{s_of(m, "attachment_id"), s_of(m, "id"), s_of(m, "text"), s_of(m, "meta"),
                              b_of(m, "live"), b_of(m, "attachment_complete"), b_of(m, "outgoing")};
}

// The first string and the second bool are fixed, so attachment keys in a group row are ignored.
window::GroupMessageEntry group_message_of(const QVariantMap& m) {
  return window::GroupMessageEntry{"", s_of(m, "id"), s_of(m, "text"), s_of(m, "meta"), b_of(m, "live"), false,
                                   b_of(m, "outgoing")};
}

const char* const kSaved = "Message saved on this device. Encryption and delivery will continue automatically when connected.";

// Runs when the application object is constructed, so the QML import resolves without the test's
// main having to register the type.
void register_double() {
  qmlRegisterType<ChatsControllerDouble>("Zantle.Testing", 1, 0, "ChatsControllerDouble");
}
Q_COREAPP_STARTUP_FUNCTION(register_double)

}  // namespace

ChatsControllerDouble::ChatsControllerDouble(QObject* parent) : QObject(parent) {}

// The installed lambdas capture this, so they have to leave the window before the object goes.
ChatsControllerDouble::~ChatsControllerDouble() { uninstall(); }

void ChatsControllerDouble::set_win(MainWindow* win) {
  if (win_ == win) return;
  // Must run while win_ still points at the old window, because uninstall() clears the handlers of
  // whatever win_ holds. Setting null is allowed: install() then returns at once.
  uninstall();
  win_ = win;
  install();
  Q_EMIT win_changed();
}

void ChatsControllerDouble::clear_calls() {
  calls_.clear();
  Q_EMIT calls_changed();
}

// Returns whole entries, name included, so the first argument of a call sits at index 1.
QVariantList ChatsControllerDouble::calls_named(const QString& name) const {
  QVariantList out;
  for (const QVariant& call : calls_) {
    const QVariantList c = call.toList();
    if (!c.isEmpty() && c.front().toString() == name) out.push_back(call);
  }
  return out;
}

int ChatsControllerDouble::count_of(const QString& name) const { return static_cast<int>(calls_named(name).size()); }

// args is taken by value, which lets prepend() change it without touching the caller's list.
void ChatsControllerDouble::record(const QString& name, QVariantList args) {
  args.prepend(name);
  // push_back stores the list as one nested QVariant. append() has an overload that would splice
  // its elements into calls_, and calls_named() could then no longer read an entry with toList().
  calls_.push_back(args);
  Q_EMIT calls_changed();
}

// Replaces the whole book but redraws nothing; the window sees the change at the next
// show_contact() or row rebuild. An entry without an id gets -1, the value that otherwise means no
// contact is shown.
void ChatsControllerDouble::set_contacts(const QVariantList& contacts) {
  contacts_.clear();
  for (const QVariant& v : contacts) {
    const QVariantMap m = v.toMap();
    contacts_.push_back(Contact{.id = i_of(m, "id", -1), .name = s_of(m, "name"), .verified = b_of(m, "verified"),
                                .session = b_of(m, "session"), .eligible = b_of(m, "eligible")});
  }
}

// Only the store changes here. The rows reach the window when this contact is next opened, or when
// a scripted send to it succeeds while it is current.
void ChatsControllerDouble::set_conversation(int contact_id, const QVariantList& rows) {
  auto& list = conversations_[contact_id];
  list.clear();
  for (const QVariant& v : rows) list.push_back(message_of(v.toMap()));
}

// Of two entries with the same group_id the later one wins. Messages already held in
// group_messages_ stay.
void ChatsControllerDouble::set_groups(const QVariantList& groups) {
  groups_.clear();
  for (const QVariant& v : groups) {
    const QVariantMap m = v.toMap();
    groups_[s_of(m, "group_id")] = Group{.title = s_of(m, "title"), .joined = b_of(m, "joined"),
                                         .frozen = b_of(m, "frozen"), .admin = b_of(m, "admin")};
  }
}

void ChatsControllerDouble::set_chat_rows(const QVariantList& rows) {
  std::vector<window::ChatEntry> out;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    out.push_back(window::ChatEntry{.title = s_of(m, "title"), .subtitle = s_of(m, "subtitle"),
                                    .group_id = s_of(m, "group_id"), .contact_id = i_of(m, "contact_id", -1),
                                    .ready = b_of(m, "ready")});
  }
  if (win_) win_->set_chat_rows(std::move(out));
}

// Bypasses conversations_, so a later scripted send to the open contact replaces these rows with
// the stored conversation plus the new message. Seed with set_conversation() when rows must
// survive a send.
void ChatsControllerDouble::set_message_rows(const QVariantList& rows) {
  std::vector<window::MessageEntry> out;
  for (const QVariant& v : rows) out.push_back(message_of(v.toMap()));
  if (win_) win_->set_message_rows(std::move(out));
}

// Likewise leaves group_messages_ alone: a scripted "send" action swaps these rows for the stored
// ones.
void ChatsControllerDouble::set_group_message_rows(const QVariantList& rows) {
  std::vector<window::GroupMessageEntry> out;
  for (const QVariant& v : rows) out.push_back(group_message_of(v.toMap()));
  if (win_) win_->set_group_message_rows(std::move(out));
}

// The selected flags are not copied to editor_selection_, so the next rebuild_member_rows()
// overrides them.
void ChatsControllerDouble::set_group_member_rows(const QVariantList& rows) {
  std::vector<window::GroupMemberEntry> out;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    out.push_back(window::GroupMemberEntry{.name = s_of(m, "name"), .contact_id = i_of(m, "contact_id", -1),
                                           .selected = b_of(m, "selected")});
  }
  if (win_) win_->set_group_member_rows(std::move(out));
}

// As with the member rows, dialog_selection_ is not updated, nor are the recipient count and the
// can-create flag.
void ChatsControllerDouble::set_new_chat_rows(const QVariantList& rows) {
  std::vector<window::RecipientEntry> out;
  for (const QVariant& v : rows) {
    const QVariantMap m = v.toMap();
    out.push_back(window::RecipientEntry{.name = s_of(m, "name"), .contact_id = i_of(m, "contact_id", -1),
                                         .eligible = b_of(m, "eligible"), .selected = b_of(m, "selected")});
  }
  if (win_) win_->set_new_chat_rows(std::move(out));
}

void ChatsControllerDouble::fill_chat_rows(int n, const QString& prefix) {
  std::vector<window::ChatEntry> out;
  // A negative n cast straight to size_t would be huge and make reserve() throw; clamped to 0 it
  // gives an empty list.
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  const std::string p = prefix.toStdString();
  for (int i = 0; i < n; ++i) {
    // With n = 4, rows 0, 1 and 3 are contacts with ids 0, 1 and 3, and row 2 is the group "g-2"
    // with contact_id -1. A row thus carries either a group id or a contact id.
    const bool group = i % 3 == 2;
    out.push_back(window::ChatEntry{.title = p + " " + std::to_string(i),
                                    .subtitle = group ? "Brisel \xc2\xb7 group" : "Identity not verified",
                                    .group_id = group ? "g-" + std::to_string(i) : "",
                                    .contact_id = group ? -1 : i, .ready = group});
  }
  if (win_) win_->set_chat_rows(std::move(out));
}

void ChatsControllerDouble::fill_message_rows(int n, const QString& prefix) {
  std::vector<window::MessageEntry> out;
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  const std::string p = prefix.toStdString();
  // Odd rows are outgoing: i = 1 gives id "m-1", meta "1700000001" and outgoing true. The ids
  // differ within one fill but repeat from one fill to the next.
  for (int i = 0; i < n; ++i) {
    out.push_back(window::MessageEntry{"", "m-" + std::to_string(i), p + " " + std::to_string(i),
                                       std::to_string(1700000000 + i), true, false, i % 2 == 1});
  }
  if (win_) win_->set_message_rows(std::move(out));
}

void ChatsControllerDouble::fill_group_message_rows(int n, const QString& prefix) {
  std::vector<window::GroupMessageEntry> out;
  const std::string p = prefix.toStdString();
  // Here the even rows are outgoing, the reverse of fill_message_rows().
  for (int i = 0; i < n; ++i) {
    out.push_back(window::GroupMessageEntry{"", "gm-" + std::to_string(i), p + " " + std::to_string(i),
                                            std::to_string(1700000000 + i), true, false, i % 2 == 0});
  }
  if (win_) win_->set_group_message_rows(std::move(out));
}

// Port 0 lets the system pick a free port, so parallel test runs don't collide. Once the server is
// listening, further calls return the same port.
int ChatsControllerDouble::start_listener() {
  if (!listener_) {
    listener_ = new QTcpServer(this);
    connect(listener_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal may stand for several queued sockets, so the queue is drained
      // until it returns null.
      while (QTcpSocket* socket = listener_->nextPendingConnection()) {
        // The property has no notify signal, so a QML binding won't follow this count; a test has
        // to read it afresh after letting the event loop run.
        ++listener_connections_;
        socket->close();
        socket->deleteLater();
      }
    });
    if (!listener_->listen(QHostAddress::LocalHost, 0)) return -1;
  }
  return listener_->serverPort();
}

// The pointer leads into contacts_ and is good only until set_contacts() refills that vector. With
// duplicate ids the first entry is found.
const ChatsControllerDouble::Contact* ChatsControllerDouble::find_contact(std::int32_t id) const {
  for (const Contact& c : contacts_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// What the controller's "show a contact" does: a switch empties the composer and the selected message
// and writes the opening sentence.
void ChatsControllerDouble::show_contact(std::int32_t id) {
  const Contact* c = find_contact(id);
  const std::int32_t next = c ? c->id : -1;
  // Compared with our own record, not with the window's current contact. Opening the same contact
  // again therefore keeps the draft. As the record starts at -1, a first call with an unknown id
  // is no switch either.
  const bool changed = next != shown_contact_;
  shown_contact_ = next;
  if (changed) {
    win_->set_composer_text("");
    win_->set_selected_message_id("");
  }
  win_->set_current_contact_id(next);
  win_->set_selected_contact_name(c ? c->name : "");
  win_->set_contact_verified(c && c->verified);
  win_->set_secure_session_active(c && c->session);
  win_->set_staged_file_label("");
  // find() rather than operator[], so that merely opening a contact doesn't add an empty
  // conversation to the map.
  auto found = conversations_.find(next);
  win_->set_message_rows(c && found != conversations_.end() ? found->second : std::vector<window::MessageEntry>{});
  // The status is written only on a switch; a reopened contact keeps the line left by the last
  // send. Session outranks verified when both are true.
  if (changed) {
    win_->set_conversation_status(!c                ? "Select a contact to start a conversation."
                                  : c->session      ? "Brisel end-to-end session is active."
                                  : c->verified     ? "Messages are saved locally while encryption connects automatically."
                                                    : "Compare and verify this contact's safety number before messaging.");
  }
}

void ChatsControllerDouble::rebuild_new_chat_rows() {
  std::vector<window::RecipientEntry> rows;
  bool all_eligible = true;
  for (const Contact& c : contacts_) {
    // Membership is tested by id, so ticks survive a rebuild and even a fresh set_contacts().
    const bool picked = std::count(dialog_selection_.begin(), dialog_selection_.end(), c.id) > 0;
    if (picked && !c.eligible) all_eligible = false;
    rows.push_back(window::RecipientEntry{.name = c.name, .contact_id = c.id, .eligible = c.eligible, .selected = picked});
  }
  const auto n = static_cast<std::int32_t>(dialog_selection_.size());
  win_->set_new_chat_rows(std::move(rows));
  win_->set_selected_recipient_count(n);
  // One pick isn't enough, since create_group turns it into a direct chat. With two picks of which
  // one is ineligible, the count shows 2, this flag is false and the status explains why.
  win_->set_can_create_group(n >= 2 && all_eligible);
  win_->set_new_chat_status(n >= 2 && !all_eligible ? "Each recipient must support private groups." : "");
}

void ChatsControllerDouble::rebuild_member_rows() {
  std::vector<window::GroupMemberEntry> rows;
  for (const Contact& c : contacts_) {
    // Ineligible contacts are left out of the editor altogether, whereas the new-chat dialog lists
    // them with their flag.
    if (!c.eligible) continue;
    const bool picked = std::count(editor_selection_.begin(), editor_selection_.end(), c.id) > 0;
    rows.push_back(window::GroupMemberEntry{.name = c.name, .contact_id = c.id, .selected = picked});
  }
  win_->set_group_member_rows(std::move(rows));
}

void ChatsControllerDouble::open_group(const std::string& group_id) {
  win_->set_group_details_open(false);
  // Set before the lookup, so an unknown id still becomes the current group. That path then sets
  // the composer flag and the status, and leaves title, flags and rows as they were.
  win_->set_current_group_id(group_id);
  win_->set_group_composer_text("");
  win_->set_group_reply_id("");
  auto found = groups_.find(group_id);
  if (found == groups_.end()) {
    win_->set_group_composer_ready(false);
    win_->set_group_status("The group is unavailable.");
    return;
  }
  const Group& g = found->second;
  win_->set_group_title(g.title);
  win_->set_group_joined(g.joined);
  win_->set_group_frozen(g.frozen);
  win_->set_group_is_admin(g.admin);
  win_->set_group_composer_ready(true);
  win_->set_group_text_unretained(false);
  // The member and membership numbers are fixed text and don't follow the selection. \xc2\xb7 is
  // the middle dot in UTF-8, and the space after it ends the hex escape.
  win_->set_group_status(std::string("Brisel \xc2\xb7 3 members \xc2\xb7 membership 1") +
                         (g.frozen ? " \xc2\xb7 sending held" : ""));
  // operator[] creates an empty list for a group without messages, which clears the previous
  // group's rows.
  win_->set_group_message_rows(group_messages_[group_id]);
  rebuild_member_rows();
}

// scripted_ is read inside each lambda when it runs, so a test can flip it at any time without
// reinstalling. A callback added here needs its counterpart in uninstall().
void ChatsControllerDouble::install() {
  if (!win_) return;
  MainWindow& w = *win_;
  w.on_open_chat([this](std::int32_t id) {
    record(QStringLiteral("open_chat"), {id});
    if (scripted_) show_contact(id);
  });
  w.on_send_message([this](std::int32_t id, std::string text) {
    record(QStringLiteral("send_message"), {id, q(text)});
    if (!scripted_) return;
    // Measures bytes of the untrimmed UTF-8 text: 16384 passes, 16385 is refused with the composer
    // untouched.
    if (text.size() > 16384) {
      win_->set_conversation_status("Enter a message under 16 KB.");
      return;
    }
    const std::string body = trimmed(text);
    // A staged file lets a blank text through, and the stored message then has an empty body.
    if (body.empty() && win_->staged_file_label().empty()) {
      win_->set_conversation_status("Enter a message or choose a file.");
      return;
    }
    // Stored under the id passed in, which needn't be the contact on screen. sequence_ is shared
    // with groups and group messages, so the numbers may skip.
    conversations_[id].push_back(window::MessageEntry{"", "local-" + std::to_string(++sequence_), body,
                                                      "Waiting to encrypt and send", false, false, true});
    // Compares against the raw text, not body: if the user has typed on or moved to another
    // contact since sending, the newer draft is kept.
    if (win_->current_contact_id() == id && win_->composer_text() == text) win_->set_composer_text("");
    if (win_->current_contact_id() == id) win_->set_message_rows(conversations_[id]);
    win_->set_conversation_status(kSaved);
  });
  w.on_message_action([this](std::string action, std::string message_id, std::int32_t id, std::string text) {
    record(QStringLiteral("message_action"), {q(action), q(message_id), id, q(text)});
    if (!scripted_) return;
    win_->set_selected_message_id("");
    // Only these two actions use up the draft. Others deselect the message and leave the composer;
    // no action changes the stored rows.
    if (action == "reply" || action == "edit") win_->set_composer_text("");
  });
  w.on_send_typing_indicator(
      [this](std::int32_t id, std::string text) { record(QStringLiteral("send_typing_indicator"), {id, q(text)}); });
  w.on_attach_file([this](std::int32_t id) { record(QStringLiteral("attach_file"), {id}); });
  w.on_remove_attachment([this](std::int32_t id) {
    record(QStringLiteral("remove_attachment"), {id});
    if (scripted_) win_->set_staged_file_label("");
  });
  w.on_save_attachment(
      [this](std::int32_t id, std::string a) { record(QStringLiteral("save_attachment"), {id, q(a)}); });
  w.on_preview_attachment(
      [this](std::int32_t id, std::string a) { record(QStringLiteral("preview_attachment"), {id, q(a)}); });
  w.on_start_new_chat([this] {
    record(QStringLiteral("start_new_chat"), {});
    if (!scripted_) return;
    dialog_selection_.clear();
    win_->set_new_group_title("");
    win_->set_new_chat_status("");
    rebuild_new_chat_rows();
    // Opened last, so the dialog appears with its title, status and rows already reset.
    win_->set_new_chat_dialog_open(true);
  });
  w.on_toggle_recipient([this](std::int32_t id) {
    record(QStringLiteral("toggle_recipient"), {id});
    if (!scripted_) return;
    // One callback serves both the new-chat dialog and the group editor, and the dialog's open
    // flag decides whose selection changes.
    auto& selection = win_->new_chat_dialog_open() ? dialog_selection_ : editor_selection_;
    auto at = std::find(selection.begin(), selection.end(), id);
    if (at != selection.end()) {
      selection.erase(at);
    } else if (selection.size() < 7) {
      // Seven is the cap. An eighth tick is dropped without a message, but the rebuild below still
      // runs and puts that row back to unselected.
      selection.push_back(id);
    }
    if (win_->new_chat_dialog_open()) {
      rebuild_new_chat_rows();
    } else {
      rebuild_member_rows();
    }
  });
  w.on_create_group([this] {
    record(QStringLiteral("create_group"), {});
    if (!scripted_) return;
    const std::size_t n = dialog_selection_.size();
    if (n == 0 || n > 7) {
      win_->set_new_chat_status("Choose one to seven current contacts.");
    } else if (n == 1) {
      // A single pick opens a direct chat instead of a group, so any current group is cleared
      // first.
      win_->set_current_group_id("");
      win_->set_active_page(0);
      show_contact(dialog_selection_.front());
      win_->set_new_chat_dialog_open(false);
    } else if (!win_->can_create_group()) {
      win_->set_new_chat_status("Each recipient must support private groups before you create a group.");
    } else {
      const std::string id = "group-" + std::to_string(++sequence_);
      groups_[id] = Group{.title = win_->new_group_title(), .joined = true, .frozen = false, .admin = true};
      // Must come before open_group(), which ends by building the member rows from
      // editor_selection_.
      editor_selection_ = dialog_selection_;
      open_group(id);
      win_->set_active_page(3);
      win_->set_new_chat_dialog_open(false);
    }
  });
  w.on_open_group_conversation([this](std::string id) {
    record(QStringLiteral("open_group_conversation"), {q(id)});
    if (scripted_) open_group(id);
  });
  w.on_retain_group_composer([this] {
    record(QStringLiteral("retain_group_composer"), {});
    if (!scripted_) return;
    // Counts bytes, and exactly 65536 still fits. A text within the limit clears the flag but
    // leaves the status line alone.
    const bool too_long = win_->group_composer_text().size() > 65536;
    win_->set_group_text_unretained(too_long);
    if (too_long) win_->set_group_status("The unsent message is too long.");
  });
  w.on_group_action([this](std::string action, std::string first, std::string second) {
    record(QStringLiteral("group_action"), {q(action), q(first), q(second)});
    if (!scripted_) return;
    // The callback carries no group id, so the action applies to the window's current group. first
    // is the message body for "send" and the new title for "update"; second is only recorded.
    const std::string group = win_->current_group_id();
    if (action == "send") {
      group_messages_[group].push_back(
          window::GroupMessageEntry{"", "gm-local-" + std::to_string(++sequence_), first, "1700000000", true, false, true});
      win_->set_group_message_rows(group_messages_[group]);
      win_->set_group_composer_text("");
      win_->set_group_reply_id("");
    } else if (action == "discard") {
      win_->set_group_composer_text("");
      win_->set_group_reply_id("");
    } else if (action == "accept") {
      // Written to the store as well as to the window, so that reopening the group shows the same
      // state.
      groups_[group].joined = true;
      win_->set_group_joined(true);
    } else if (action == "update") {
      groups_[group].title = first;
      win_->set_group_title(first);
    }
  });
}

// win_ is a QPointer and reads null once the window is destroyed, which makes this harmless
// whichever of the two objects dies first.
void ChatsControllerDouble::uninstall() {
  if (!win_) return;
  MainWindow& w = *win_;
  w.on_open_chat({});
  w.on_send_message({});
  w.on_message_action({});
  w.on_send_typing_indicator({});
  w.on_attach_file({});
  w.on_remove_attachment({});
  w.on_save_attachment({});
  w.on_preview_attachment({});
  w.on_start_new_chat({});
  w.on_toggle_recipient({});
  w.on_create_group({});
  w.on_open_group_conversation({});
  w.on_retain_group_composer({});
  w.on_group_action({});
}

}  // namespace zantle::ui::testing
