#pragma once
// The application's per-user folders on Linux:
//   roaming = $XDG_CONFIG_HOME/Zantle (default ~/.config/Zantle): settings that follow the user;
//   local   = $XDG_DATA_HOME/Zantle   (default ~/.local/share/Zantle): this machine's data.
// ZANTLE_HOME, when set and non-empty, replaces both (tests and side-by-side instances).
// Both already name the application's own folder: callers do not append "Zantle" again.
#include <filesystem>
#include <string>

#include "brisel-tools/src/result.hpp"

namespace zantle::platform {

enum class KnownFolder { Roaming, Local };

// The folder's path, or a text saying why it cannot be determined (no HOME and no XDG variable).
// Nothing is created.
brisel::Result<std::filesystem::path, std::string> known_folder(KnownFolder folder);
inline brisel::Result<std::filesystem::path, std::string> roaming_folder() {
  return known_folder(KnownFolder::Roaming);
}
inline brisel::Result<std::filesystem::path, std::string> local_folder() { return known_folder(KnownFolder::Local); }

// Creates the folder and any missing parents with mode 0700 (existing folders are left as
// they are). An error text on failure.
brisel::Result<void, std::string> create_private_folder(const std::filesystem::path& path);

}  // namespace zantle::platform
