// The pairing dialog's clipboard actions, reset and QR pager.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/window/recording_window.hpp"
#include "ui/controller/pairing_callbacks.hpp"

namespace zantle::ui {
namespace {

struct PairingFixture {
  std::shared_ptr<window::RecordingWindow> window = std::make_shared<window::RecordingWindow>();
  WindowRef ref = WindowRef::on_this_thread(window);
  UiCell<PairingDialogState> pairing;
  platform::MemoryClipboard clipboard;
  bool render_fails = false;
  QrRenderer render = [this](std::string_view) -> brisel::Result<window::WindowImage, std::string> {
    if (render_fails) return brisel::Err(std::string("The QR code could not be drawn."));
    return window::WindowImage::svg("<svg xmlns='http://www.w3.org/2000/svg'/>");
  };
};

TEST(PairingCallbacksTest, PasteFillsTheInputUnlessTheTextIsLargerThanAPayload) {
  PairingFixture f;
  f.window->set_pairing_input("kept");
  // One byte over the limit must leave the field as it was, and exactly the limit, tried next,
  // must go in. Together they fix the limit as inclusive.
  ASSERT_TRUE(f.clipboard.write_text(std::string(kMaxPairingPayloadBytes + 1, 'a')));
  paste_pairing_payload(f.ref, f.clipboard);
  EXPECT_EQ(f.window->pairing_input(), "kept");
  EXPECT_EQ(f.window->pairing_status(), kPastedPayloadTooLarge);
  ASSERT_TRUE(f.clipboard.write_text(std::string(kMaxPairingPayloadBytes, 'a')));
  paste_pairing_payload(f.ref, f.clipboard);
  EXPECT_EQ(f.window->pairing_input().size(), kMaxPairingPayloadBytes);

  copy_pairing_payload(f.ref, f.clipboard, "ZPR1:frame");
  EXPECT_EQ(*f.clipboard.read_text(), "ZPR1:frame");
  EXPECT_EQ(f.window->pairing_status(), kPayloadCopied);
}

TEST(PairingCallbacksTest, ThePagerStopsAtBothEndsAndResetEmptiesIt) {
  PairingFixture f;
  f.pairing.borrow_mut()->qr_frames = {"one", "two", "three"};
  show_previous_qr_frame(f.pairing, f.ref, f.render);  // at the first: nothing
  EXPECT_TRUE(f.window->changes().empty());
  // The position starts at 0, so two steps lead to index 2, the last of three. The index counts
  // from 0 but the caption from 1, hence "Frame 3 of 3".
  show_next_qr_frame(f.pairing, f.ref, f.render);
  show_next_qr_frame(f.pairing, f.ref, f.render);
  EXPECT_EQ(f.window->pairing_qr_text(), "three");
  EXPECT_EQ(f.window->pairing_qr_frame_index(), 2);
  EXPECT_EQ(f.window->pairing_qr_frame_count(), 3);
  EXPECT_EQ(f.window->pairing_qr_caption(), "Frame 3 of 3 \xc2\xb7 enter every frame on the other device.");
  EXPECT_FALSE(f.window->pairing_qr_image().empty());
  // Empties the record so that the next check sees only what the following call changes.
  f.window->clear_record();
  show_next_qr_frame(f.pairing, f.ref, f.render);  // at the last: nothing, not even the status
  EXPECT_TRUE(f.window->changes().empty());
  f.render_fails = true;
  show_previous_qr_frame(f.pairing, f.ref, f.render);  // the position moves; the message shows
  // The position went from 2 to 1 although drawing failed, so a failed image does not hold the
  // pager in place.
  EXPECT_EQ(f.pairing.borrow()->qr_frame_position, 1u);
  EXPECT_EQ(f.window->pairing_status(), "The QR code could not be drawn.");

  f.window->set_pairing_input("left alone");
  // Resetting drops the frames and what the window shows of them, but keeps text the user has
  // typed or pasted.
  reset_pairing_dialog(f.pairing, f.ref);
  EXPECT_TRUE(f.pairing.borrow()->qr_frames.empty());
  EXPECT_EQ(f.window->pairing_qr_text(), "");
  EXPECT_EQ(f.window->pairing_qr_frame_count(), 0);
  EXPECT_TRUE(f.window->pairing_qr_image().empty());
  EXPECT_EQ(f.window->pairing_input(), "left alone");
}

}  // namespace
}  // namespace zantle::ui
