// The group pane's message rows in the real window on the offscreen platform: a long message shows
// its whole text word-wrapped (the last line drawn inside the row), the send time under it, and a
// Reply button as wide as its caption asks, at two window widths.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include "src/conversations/desktop/group_handlers.hpp"
#include "ui/qt/main_window.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;
using testing_support::take_warnings;

std::string long_text() {
  std::string text;
  for (int i = 0; i < 90; ++i) text += "ZZZ0 words ";
  return text + "END";
}

QRectF scene_box(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// Whether any pixel of `box` (scene coordinates) is darker than mid grey: text drawn there.
bool has_ink(const QImage& frame, const QRectF& box) {
  const qreal ratio = frame.devicePixelRatio();
  const QRect r = QRectF(box.topLeft() * ratio, box.size() * ratio).toRect().intersected(frame.rect());
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      if (qGray(frame.pixel(x, y)) < 128) return true;
    }
  }
  return false;
}

TEST(GroupMessageRows, ALongAnswerShowsWholeOverItsSendTimeAndReplyKeepsItsOwnWidth) {
  for (const int window_width : {1220, 820}) {
    SCOPED_TRACE(window_width);
    Shell shell;
    MainWindow& win = shell.win();
    shell.host().quick_window()->resize(window_width, 760);
    win.set_active_page(3);
    win.set_current_group_id("g-1");
    win.set_group_joined(true);
    // The rows as the application builds them from the group view: a long answer with its quote
    // line, and a deleted message of this device.
    AddressBook book;
    book.identity_id = "ZZZ0-identity";
    book.device_id = "ZZZ0-device";
    groups::GroupConversation group;
    groups::GroupMessageRow answer;
    answer.message_id = "gm-1";
    answer.sender_identity_id = "ZZZ1-identity";
    answer.sender_device_id = "ZZZ1-device";
    answer.text = long_text();
    answer.reply_to = "gm-0";
    answer.quoted_text = std::string(160, 'q');
    answer.time = 1700000000;
    groups::GroupMessageRow gone;
    gone.message_id = "gm-2";
    gone.sender_identity_id = book.identity_id;
    gone.sender_device_id = book.device_id;
    gone.text = "short";
    gone.deleted = true;
    gone.time = 1700000060;
    group.rows = {answer, gone};
    const auto entries = desktop::build_group_message_rows(book, group);
    ASSERT_EQ(entries.size(), 2u);
    win.set_group_message_rows(entries);
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return testing_support::find_items(shell.root(), QStringLiteral("GroupMessageItem")).size() == 2; }));
    shell.settle();

    auto rows = testing_support::find_items(shell.root(), QStringLiteral("GroupMessageItem"));
    std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
    QQuickItem* row = rows[0];
    QQuickItem* body = testing_support::find_item(row, QStringLiteral("GroupMessageText"));
    QQuickItem* meta = testing_support::find_item(row, QStringLiteral("GroupMessageMeta"));
    QQuickItem* reply = testing_support::find_item(row, QStringLiteral("GroupReplyButton"));
    ASSERT_NE(body, nullptr);
    ASSERT_NE(meta, nullptr);
    ASSERT_NE(reply, nullptr);

    // The whole wrapped text fits: the item is as high as its text and the row holds it above the
    // time line, which holds the button above the row's foot.
    EXPECT_GT(body->property("lineCount").toInt(), 3);
    EXPECT_EQ(body->height(), body->implicitHeight());
    const QRectF row_box = scene_box(row);
    const QRectF body_box = scene_box(body);
    const QRectF meta_box = scene_box(meta);
    const QRectF reply_box = scene_box(reply);
    EXPECT_GE(body_box.top(), row_box.top());
    EXPECT_LE(body_box.top() + body->implicitHeight(), meta_box.top());
    EXPECT_LE(meta_box.bottom(), reply_box.top());
    EXPECT_LE(reply_box.bottom(), row_box.bottom());
    EXPECT_LE(body_box.right(), row_box.right());
    // The bubble starts with the quote line; the line under it is the send time as built.
    EXPECT_TRUE(body->property("text").toString().startsWith(QString::fromUtf8("\xe2\x86\xaa ") + QString(160, 'q') + "\n"));
    EXPECT_EQ(meta->property("text").toString().toStdString(), entries[0].meta);
    EXPECT_EQ(testing_support::find_item(rows[1], QStringLiteral("GroupMessageText"))->property("text").toString(),
              QStringLiteral("Message unavailable"));

    // Reply is as wide as its caption asks, not the row.
    EXPECT_EQ(reply->width(), reply->implicitWidth());
    EXPECT_LT(reply->width(), row_box.width() / 4);

    // A row without Reply and a short text keeps the least height.
    EXPECT_EQ(rows[1]->height(), 80);
    EXPECT_EQ(testing_support::find_item(rows[1], QStringLiteral("GroupReplyButton")), nullptr);

    // Drawn: the text's last line and the time line show ink; beside Reply lies the row's background.
    const QImage frame = shell.host().quick_window()->grabWindow();
    ASSERT_FALSE(frame.isNull());
    const qreal line = body->implicitHeight() / body->property("lineCount").toInt();
    EXPECT_TRUE(has_ink(frame, QRectF(body_box.left(), body_box.top() + body->implicitHeight() - line,
                                      body_box.width(), line)));
    EXPECT_TRUE(has_ink(frame, meta_box));
    const qreal ratio = frame.devicePixelRatio();
    const QPointF beside(reply_box.right() + 40, reply_box.center().y());
    ASSERT_LT(beside.x(), row_box.right());
    EXPECT_EQ(QColor(frame.pixel((beside * ratio).toPoint())).name(), QStringLiteral("#f1f2f4"));
    EXPECT_TRUE(take_warnings().empty());
  }
}

}  // namespace
}  // namespace zantle::ui
