#pragma once
// ChatsControllerDouble: a scripted stand-in for the controller behind the chats and group surfaces.
// Installed on a MainWindow, it records every callback with its arguments and, while `scripted` is
// true, answers with the effects the screens rely on (a switch of the open contact empties the
// composer and the selected message; a successful send or reply empties the composer; ticking
// recipients rebuilds the dialog's rows; a group send empties the group composer ...). QML tests
// create it as `ChatsControllerDouble { win: harness_window }` (module Zantle.Testing).
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QVariant>
#include <QVariantList>

#include "ui/qt/main_window.hpp"

namespace zantle::ui::testing {

class ChatsControllerDouble : public QObject {
  Q_OBJECT
  Q_PROPERTY(zantle::ui::MainWindow* win READ win WRITE set_win NOTIFY win_changed FINAL)
  Q_PROPERTY(bool scripted MEMBER scripted_ NOTIFY scripted_changed FINAL)
  Q_PROPERTY(QVariantList calls READ calls NOTIFY calls_changed FINAL)
  Q_PROPERTY(int listener_connections READ listener_connections FINAL)

 public:
  explicit ChatsControllerDouble(QObject* parent = nullptr);
  ~ChatsControllerDouble() override;

  MainWindow* win() const { return win_; }
  void set_win(MainWindow* win);
  QVariantList calls() const { return calls_; }

  // Every recorded call as [name, arguments...], oldest first.
  Q_INVOKABLE void clear_calls();
  Q_INVOKABLE QVariantList calls_named(const QString& name) const;
  Q_INVOKABLE int count_of(const QString& name) const;

  // The address book the scripted effects work on: [{id, name, verified, session, eligible}].
  Q_INVOKABLE void set_contacts(const QVariantList& contacts);
  // Messages shown when a contact's conversation is opened: [{id, text, meta, live, outgoing, ...}].
  Q_INVOKABLE void set_conversation(int contact_id, const QVariantList& rows);
  // Groups the scripted group handlers know: [{group_id, title, joined, frozen, admin}].
  Q_INVOKABLE void set_groups(const QVariantList& groups);

  // Rows straight into the window's models, as the controller's rebuilds would put them.
  Q_INVOKABLE void set_chat_rows(const QVariantList& rows);
  Q_INVOKABLE void set_message_rows(const QVariantList& rows);
  Q_INVOKABLE void set_group_message_rows(const QVariantList& rows);
  Q_INVOKABLE void set_group_member_rows(const QVariantList& rows);
  Q_INVOKABLE void set_new_chat_rows(const QVariantList& rows);
  // n generated rows ("<prefix> <i>"), for long lists; `groups` rows every third chat row.
  Q_INVOKABLE void fill_chat_rows(int n, const QString& prefix);
  Q_INVOKABLE void fill_message_rows(int n, const QString& prefix);
  Q_INVOKABLE void fill_group_message_rows(int n, const QString& prefix);

  // A loopback listener for the no-network check: its port, and how many connections it has seen.
  Q_INVOKABLE int start_listener();
  int listener_connections() const { return listener_connections_; }

 Q_SIGNALS:
  void win_changed();
  void scripted_changed();
  void calls_changed();

 private:
  struct Contact {
    std::int32_t id = -1;
    std::string name;
    bool verified = false;
    bool session = false;
    bool eligible = false;
  };
  struct Group {
    std::string title;
    bool joined = false;
    bool frozen = false;
    bool admin = false;
  };

  void install();
  void uninstall();
  void record(const QString& name, QVariantList args);
  const Contact* find_contact(std::int32_t id) const;

  void show_contact(std::int32_t id);
  void rebuild_new_chat_rows();
  void rebuild_member_rows();
  void open_group(const std::string& group_id);

  QPointer<MainWindow> win_;
  QTcpServer* listener_ = nullptr;
  int listener_connections_ = 0;
  bool scripted_ = true;
  QVariantList calls_;
  std::vector<Contact> contacts_;
  std::map<std::int32_t, std::vector<window::MessageEntry>> conversations_;
  std::map<std::string, Group> groups_;
  std::map<std::string, std::vector<window::GroupMessageEntry>> group_messages_;
  std::vector<std::int32_t> dialog_selection_;
  std::vector<std::int32_t> editor_selection_;
  std::int32_t shown_contact_ = -1;
  int sequence_ = 0;
};

}  // namespace zantle::ui::testing
