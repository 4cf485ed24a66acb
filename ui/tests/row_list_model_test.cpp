// The persistent row model: a new list is applied as a difference, so views keep their rows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "ui/qt/main_window.hpp"

namespace zantle::ui {
namespace {

using window::MessageEntry;

// Equal arguments give equal records, which the silent replacement below relies on. An even number
// makes the message outgoing, so message(2) has id m2 and outgoing true.
MessageEntry message(int n, std::string text = "text") {
  return MessageEntry{"", "m" + std::to_string(n), std::move(text), "", true, false, n % 2 == 0};
}

// The ids run from m0 to m(count - 1), so messages(6) is messages(5) with m5 added at the end.
std::vector<MessageEntry> messages(int count) {
  std::vector<MessageEntry> out;
  for (int i = 0; i < count; ++i) out.push_back(message(i));
  return out;
}

// The spies count from their construction on, so they are made after the first fill, whose signals
// would otherwise be included.
struct Spies {
  explicit Spies(RowListModel<MessageEntry>& m)
      : inserted(&m, &QAbstractItemModel::rowsInserted),
        removed(&m, &QAbstractItemModel::rowsRemoved),
        changed(&m, &QAbstractItemModel::dataChanged),
        reset(&m, &QAbstractItemModel::modelReset),
        count(&m, &RowListModelBase::count_changed) {}
  QSignalSpy inserted, removed, changed, reset, count;
};

// The steps share one model and one set of spies, so each expected count includes the signals of
// the steps before it.
TEST(RowListModelTest, AppliesTheDifferenceOnly) {
  RowListModel<MessageEntry> model;
  model.replace_all(messages(5));
  Spies spies(model);

  model.replace_all(messages(5));  // equal: silent
  EXPECT_EQ(spies.inserted.count() + spies.removed.count() + spies.changed.count() + spies.count.count(), 0);

  model.replace_all(messages(6));  // one appended
  ASSERT_EQ(spies.inserted.count(), 1);
  // rowsInserted carries the parent, the first row and the last row; 5 and 5 mean one new row
  // after rows 0 to 4.
  EXPECT_EQ(spies.inserted.at(0).at(1).toInt(), 5);
  EXPECT_EQ(spies.inserted.at(0).at(2).toInt(), 5);
  EXPECT_EQ(spies.changed.count(), 0);

  auto edited = messages(6);
  edited[2].text = "edited";
  model.replace_all(edited);  // one changed in place
  ASSERT_EQ(spies.changed.count(), 1);
  // dataChanged carries the top left and bottom right index; both at row 2 mean the untouched
  // neighbours are not announced.
  EXPECT_EQ(spies.changed.at(0).at(0).value<QModelIndex>().row(), 2);
  EXPECT_EQ(spies.changed.at(0).at(1).value<QModelIndex>().row(), 2);

  edited.erase(edited.begin());  // the first removed
  model.replace_all(edited);
  ASSERT_EQ(spies.removed.count(), 1);
  EXPECT_EQ(spies.removed.at(0).at(1).toInt(), 0);
  EXPECT_EQ(model.rows(), edited);

  model.replace_all({});
  EXPECT_EQ(model.count(), 0);
  // Even emptying the list must not reset the model, because a reset makes a view rebuild all its
  // rows.
  EXPECT_EQ(spies.reset.count(), 0);
}

TEST(RowListModelTest, RolesCarryTheRecordFields) {
  RowListModel<MessageEntry> model;
  model.replace_all({message(2, "hi")});
  const auto roles = model.roleNames();
  // The lookup goes from name to role number, with -1 for a name the model lacks, so the test does
  // not depend on the numbering.
  auto role_of = [&](const QByteArray& name) { return roles.key(name, -1); };
  ASSERT_GE(role_of("text"), 0);
  EXPECT_EQ(model.data(model.index(0), role_of("text")).toString(), QStringLiteral("hi"));
  EXPECT_EQ(model.data(model.index(0), role_of("outgoing")).toBool(), true);
  EXPECT_EQ(model.data(model.index(0), role_of("id")).toString(), QStringLiteral("m2"));
  // The model has one row, so row 1 is out of range and gives an invalid variant, as does an
  // unknown role on a valid row.
  EXPECT_FALSE(model.data(model.index(1), role_of("text")).isValid());
  EXPECT_FALSE(model.data(model.index(0), Qt::UserRole + 99).isValid());
}

TEST(RowListModelTest, AWindowListIsOneModelForLife) {
  MainWindow win;
  auto* model = win.qml_message_rows();
  win.set_message_rows(messages(3));
  win.set_message_rows(messages(1));
  // QML binds to the model object itself, so the pointer must stay the same while the rows go from
  // three to one.
  EXPECT_EQ(win.qml_message_rows(), model);
  EXPECT_EQ(win.message_rows(), messages(1));
}

}  // namespace
}  // namespace zantle::ui
