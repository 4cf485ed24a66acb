// The group pane's message rows in the real window on the offscreen platform: a long message shows
// its whole text word-wrapped (the last line drawn inside the row), the sender line under it, and a
// Reply button as wide as its caption asks, at two window widths.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include "ui/qt/main_window.hpp"
#include "ui/tests/window_test_support.hpp"

namespace zantle::ui {
namespace {

using testing_support::Shell;
using testing_support::take_warnings;

std::string long_text() {
  std::string text = "\xe2\x86\xaa " + std::string(160, 'q') + "\n";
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

TEST(GroupMessageRows, ALongTextShowsWholeUnderItsSenderLineAndReplyKeepsItsOwnWidth) {
  for (const int window_width : {1220, 820}) {
    SCOPED_TRACE(window_width);
    Shell shell;
    MainWindow& win = shell.win();
    shell.host().quick_window()->resize(window_width, 760);
    win.set_active_page(3);
    win.set_current_group_id("g-1");
    win.set_group_joined(true);
    win.set_group_message_rows(
        {window::GroupMessageEntry{.attachment_id = "", .id = "gm-1", .text = long_text(), .meta = "ZZZ1 Sender",
                                   .live = true, .attachment_complete = false, .outgoing = false},
         window::GroupMessageEntry{.attachment_id = "", .id = "gm-2", .text = "short", .meta = "You", .live = false,
                                   .attachment_complete = false, .outgoing = true}});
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
    // sender line, which holds the button above the row's foot.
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
    EXPECT_EQ(meta->property("text").toString(), QStringLiteral("ZZZ1 Sender"));

    // Reply is as wide as its caption asks, not the row.
    EXPECT_EQ(reply->width(), reply->implicitWidth());
    EXPECT_LT(reply->width(), row_box.width() / 4);

    // A row without Reply and a short text keeps the least height.
    EXPECT_EQ(rows[1]->height(), 80);
    EXPECT_EQ(testing_support::find_item(rows[1], QStringLiteral("GroupReplyButton")), nullptr);

    // Drawn: the text's last line and the sender line show ink; beside Reply lies the row's background.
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
