#pragma once
// The pairing dialog's clipboard actions, its reset and the QR frame pager.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-tools/src/result.hpp"
#include "platform/src/clipboard.hpp"
#include "src/pairing_transfer/pairing_frames.hpp"
#include "src/records/pairing.hpp"
#include "src/records/snapshot.hpp"
#include "src/window/window_image.hpp"
#include "ui/controller/reporting_guard.hpp"
#include "ui/controller/ui_cell.hpp"

namespace zantle::ui {

struct PairingDialogState {
  PairingTransferState transfer;
  // The QR frame texts of the payload on show, and the one shown.
  std::vector<std::string> qr_frames;
  std::size_t qr_frame_position = 0;
  // Advanced when the pending pairing data is cleared, so an operation started before is not applied.
  std::uint64_t pairing_generation = 0;
  // An approval waiting for the latest published roster, and the counter of its IDs.
  struct PendingApproval {
    PairingRequest request;
    std::string identity_id;
    std::string device_id;
    std::uint64_t approval_id = 0;
  };
  std::optional<PendingApproval> pending_approval;
  std::uint64_t approval_request_counter = 0;
  // A finish waiting for the check that the grant's roster was published and is current.
  struct PendingFinish {
    PairingGrant grant;
    // The protected bootstrap a device link brought with the grant; none for a bare grant.
    std::optional<EncryptedDeviceSnapshot> bootstrap_snapshot;
    PairingRequest request;
    brisel::SecretString device_keypair;
    brisel::SecretString encryption_key;
    std::uint64_t completion_id = 0;
  };
  std::optional<PendingFinish> pending_finish;
  std::uint64_t completion_counter = 0;
};

// Draws one frame's QR code; its message when it cannot. Empty: frames are shown without a code.
using QrRenderer = std::function<brisel::Result<window::WindowImage, std::string>(std::string_view text)>;

inline constexpr std::string_view kPayloadCopied = "Signed pairing payload copied.";
inline constexpr std::string_view kPastedPayloadTooLarge =
    "The clipboard text is larger than a pairing payload can be; the input was left unchanged.";

// Shows frame `position` of `frames`: its text, code, index, count and caption; the renderer's
// message when the code cannot be drawn.
std::optional<std::string> show_pairing_qr_frame(window::MainWindowPort& window, const std::vector<std::string>& frames,
                                                 std::size_t position, const QrRenderer& render);

void copy_pairing_payload(const WindowRef& ref, platform::Clipboard& clipboard, std::string_view text);
void paste_pairing_payload(const WindowRef& ref, platform::Clipboard& clipboard);
void reset_pairing_dialog(const UiCell<PairingDialogState>& pairing, const WindowRef& ref);
void show_next_qr_frame(const UiCell<PairingDialogState>& pairing, const WindowRef& ref, const QrRenderer& render);
void show_previous_qr_frame(const UiCell<PairingDialogState>& pairing, const WindowRef& ref, const QrRenderer& render);

}  // namespace zantle::ui
