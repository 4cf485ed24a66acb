/*
 * Asks the platform's file dialog for recovery and attachment paths and passes back its answer
 * unchanged. The two recovery dialogs share one filter, and the save one suggests a fresh name on
 * each call. An attachment's suggested name goes through the cleaning in safe_attachment_file_name
 * before the dialog sees it; that cleaning covers the suggestion, not the path that comes back.
 */
#include "src/secure_store/file_dialogs.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "src/records/text_forms.hpp"

namespace zantle::secure_store {

platform::FileDialogFilter recovery_file_filter() { return {"Zantle encrypted recovery", {"zantle-recovery"}}; }

std::optional<std::filesystem::path> recovery_save_dialog(platform::FileDialog& dialog) {
  return dialog.show({platform::FileDialogRequest::Kind::Save, std::string(kRecoverySaveTitle),
                      "zantle-recovery-" + random_uuid_text() + ".zantle-recovery", {recovery_file_filter()}});
}

std::optional<std::filesystem::path> recovery_open_dialog(platform::FileDialog& dialog) {
  return dialog.show({platform::FileDialogRequest::Kind::OpenOne, std::string(kRecoveryOpenTitle), std::nullopt,
                      {recovery_file_filter()}});
}

std::optional<std::filesystem::path> attachment_save_dialog(platform::FileDialog& dialog,
                                                            std::string_view suggested_name) {
  return dialog.show({platform::FileDialogRequest::Kind::Save, std::string(kAttachmentSaveTitle),
                      safe_attachment_file_name(suggested_name), {}});
}

// For example, "../nul.txt" loses its slash, then its two dots, and is left as "nul.txt"; the stem
// "NUL" is reserved, so the result is "_nul.txt".
std::string safe_attachment_file_name(std::string_view suggested_name) {
  static constexpr std::string_view kRefused = "/\\:*?\"<>|";
  std::string name;
  for (const char ch : suggested_name) {
    const auto c = static_cast<unsigned char>(ch);
    // The test uses the unsigned value, so bytes from 0x80 up do not count as control characters
    // and UTF-8 letters survive.
    if (c < 0x20 || c == 0x7f || kRefused.find(ch) != std::string_view::npos) continue;
    name.push_back(ch);
  }
  // Removing ".." may join two dots again ("....") so repeat until none is left.
  for (std::size_t at; (at = name.find("..")) != std::string::npos;) name.erase(at, 2);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  // Device names are reserved with any extension and in any case ("nul.txt", "Com1").
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end()) name.insert(0, "_");
  // A name made only of refused characters, dots and blanks, such as "...", has nothing left by
  // now.
  if (name.empty()) name = "attachment";
  return name;
}

}  // namespace zantle::secure_store
