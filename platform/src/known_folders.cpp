/*
 * Works out the per-user folders from environment variables and creates private folders. The two
 * steps are separate: known_folder only computes a path, and a caller that needs the folder to
 * exist passes it to create_private_folder.
 */
#include "platform/src/known_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <sys/stat.h>

namespace zantle::platform {
namespace {

constexpr const char* APP_FOLDER = "Zantle";

// XDG base directories must be absolute; a relative value is ignored.
std::optional<std::filesystem::path> xdg_dir(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

brisel::Result<std::filesystem::path, std::string> known_folder(KnownFolder folder) {
  // Taken as it stands: APP_FOLDER is not appended, and both kinds of folder get the same path.
  if (const char* home = std::getenv("ZANTLE_HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);
  const char* var = folder == KnownFolder::Roaming ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME";
  if (auto base = xdg_dir(var)) return *base / APP_FOLDER;
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr || *user_home != '/')
    return brisel::Err<std::string>(fmt::format("neither {} nor HOME names an absolute folder", var));
  std::filesystem::path base(user_home);
  base /= folder == KnownFolder::Roaming ? std::filesystem::path(".config") : std::filesystem::path(".local/share");
  return base / APP_FOLDER;
}

brisel::Result<void, std::string> create_private_folder(const std::filesystem::path& path) {
  if (path.empty()) return brisel::Err<std::string>("empty folder path");
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // Creates each prefix in turn, for /a/b first /a and then /a/b. EEXIST is accepted even if a
    // plain file has that name, so the stat below checks that the full path is a folder.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      return brisel::Err<std::string>(fmt::format("cannot create folder {}: {}", current.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return brisel::Err<std::string>(fmt::format("{} is not a folder", path.string()));
  return {};
}

}  // namespace zantle::platform
