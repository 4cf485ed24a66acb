/*
 * Pages through the pairing dialog's QR frames, moves payloads to and from the clipboard, and
 * resets the dialog. Paging works out the neighbouring position from the shared
 * PairingDialogState; show_at stores it and passes the frames to show_pairing_qr_frame, which
 * fills the window or returns a message for the status line. The clipboard functions do not touch
 * that state and report through report_pairing.
 */
#include "ui/controller/pairing_callbacks.hpp"

#include <fmt/format.h>

#include <utility>

namespace zantle::ui {

namespace {

void show_at(const UiCell<PairingDialogState>& pairing, const WindowRef& ref, const QrRenderer& render,
             std::size_t position) {
  // Holds a copy because the borrow ends with the block below, before the window is updated; a
  // reference into the state would outlast its guard.
  std::vector<std::string> frames;
  {
    auto state = pairing.borrow_mut();
    state->qr_frame_position = position;
    frames = state->qr_frames;
  }
  auto window = window_on_ui_thread(ref);
  if (!window) return;
  if (auto message = show_pairing_qr_frame(*window, frames, position, render)) window->set_pairing_status(*message);
}

}  // namespace

std::optional<std::string> show_pairing_qr_frame(window::MainWindowPort& window, const std::vector<std::string>& frames,
                                                 std::size_t position, const QrRenderer& render) {
  // Tested before indexing. An empty list ends here for every position, with the window unchanged.
  if (position >= frames.size()) return std::string("The selected pairing QR frame is unavailable.");
  const std::string& text = frames[position];
  // The code is drawn first: a frame that cannot be drawn changes nothing but the image, which
  // goes so that no other frame's code stays beside the message.
  std::optional<window::WindowImage> image;
  // Without a renderer the image is left alone, while the text, index, count and caption are still
  // set.
  if (render) {
    auto drawn = render(text);
    if (!drawn) {
      window.set_pairing_qr_image(window::WindowImage());
      return std::move(drawn.error());
    }
    image = std::move(*drawn);
  }
  window.set_pairing_qr_text(text);
  window.set_pairing_qr_frame_index(static_cast<std::int32_t>(position));
  window.set_pairing_qr_frame_count(static_cast<std::int32_t>(frames.size()));
  // The index above counts from zero but the caption from one: position 0 of 3 reads "Frame 1 of
  // 3". A single frame gets an empty caption, which also removes one left by an earlier payload.
  window.set_pairing_qr_caption(frames.size() > 1 ? fmt::format("Frame {} of {} \xc2\xb7 enter every frame on the other "
                                                                "device.",
                                                                position + 1, frames.size())
                                                  : std::string());
  if (image) window.set_pairing_qr_image(std::move(*image));
  return std::nullopt;
}

void copy_pairing_payload(const WindowRef& ref, platform::Clipboard& clipboard, std::string_view text) {
  auto written = clipboard.write_text(text);
  report_pairing(ref, written ? std::string(kPayloadCopied) : fmt::format("Clipboard unavailable: {}", written.error()));
}

void paste_pairing_payload(const WindowRef& ref, platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (!text) return report_pairing(ref, fmt::format("Clipboard unavailable: {}", text.error()));
  // A pasted text longer than any pairing input could be is refused here, before it reaches the field.
  if (text->size() > kMaxPairingPayloadBytes) return report_pairing(ref, std::string(kPastedPayloadTooLarge));
  if (auto window = window_on_ui_thread(ref)) window->set_pairing_input(std::move(*text));
}

void reset_pairing_dialog(const UiCell<PairingDialogState>& pairing, const WindowRef& ref) {
  {
    // Only the transfer and the frames on show are cleared. A pending approval or finish and the
    // generation counter stay, so this does not cancel an operation that is waiting.
    auto state = pairing.borrow_mut();
    reset_pairing_transfer(state->transfer);
    state->qr_frames.clear();
    state->qr_frame_position = 0;
  }
  if (auto window = window_on_ui_thread(ref)) {
    window->set_pairing_qr_text("");
    window->set_pairing_qr_caption("");
    window->set_pairing_qr_image(window::WindowImage());
    window->set_pairing_qr_frame_index(0);
    window->set_pairing_qr_frame_count(0);
  }
}

void show_next_qr_frame(const UiCell<PairingDialogState>& pairing, const WindowRef& ref, const QrRenderer& render) {
  std::size_t next = 0;
  {
    auto state = pairing.borrow();
    next = state->qr_frame_position + 1;
    // With 3 frames and position 2, next is 3 and nothing happens; with no frames, 1 >= 0 stops it
    // too. The zero test covers wrap-around of the addition. This borrow must close before show_at
    // borrows the same cell mutably.
    if (next == 0 || next >= state->qr_frames.size()) return;
  }
  show_at(pairing, ref, render, next);
}

void show_previous_qr_frame(const UiCell<PairingDialogState>& pairing, const WindowRef& ref, const QrRenderer& render) {
  std::size_t previous = 0;
  {
    auto state = pairing.borrow();
    // Tested before the subtraction, which on an unsigned zero would wrap to a huge position.
    if (state->qr_frame_position == 0) return;
    previous = state->qr_frame_position - 1;
  }
  show_at(pairing, ref, render, previous);
}

}  // namespace zantle::ui
