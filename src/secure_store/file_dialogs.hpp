#pragma once
// The three file choices of the window: exporting and importing an encrypted recovery file, and
// saving a verified private attachment. Each asks the platform's file dialog with a fixed title;
// a cancelled dialog gives no path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/file_dialog.hpp"

namespace zantle::secure_store {

inline constexpr std::string_view kRecoverySaveTitle = "Save encrypted Zantle recovery file";
inline constexpr std::string_view kRecoveryOpenTitle = "Open encrypted Zantle recovery file";
inline constexpr std::string_view kAttachmentSaveTitle = "Save verified private attachment";

// "Zantle encrypted recovery" with the one extension "zantle-recovery".
platform::FileDialogFilter recovery_file_filter();

// "zantle-recovery-<new random UUID>.zantle-recovery" suggested each time.
std::optional<std::filesystem::path> recovery_save_dialog(platform::FileDialog& dialog);
std::optional<std::filesystem::path> recovery_open_dialog(platform::FileDialog& dialog);
// The suggested name comes from the peer, so it is reduced to a plain file name first.
std::optional<std::filesystem::path> attachment_save_dialog(platform::FileDialog& dialog,
                                                            std::string_view suggested_name);

// A peer-chosen name made safe to suggest: no path separators, "..", control characters, other
// characters file systems refuse, trailing dots or blanks, or reserved device names; never empty.
std::string safe_attachment_file_name(std::string_view suggested_name);

}  // namespace zantle::secure_store
