#pragma once
// Scratch folders under the system's temporary folder for tests and benchmarks, removed with all
// they hold when their holder goes, so that a run leaves nothing behind, passed or failed; those of
// a killed run go at the next run that makes one of the same name.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brisel::testing {

// Removes this user's folders named `prefix`, a process id and '-' under the temporary folder
// whose process is gone. A process killed mid-run unwinds nothing, so its folders stay until a
// later run clears them; a live process's folders, and those whose id a new process took, stay.
inline void remove_scratch_folders_of_gone_processes(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  std::vector<std::filesystem::path> gone;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t pid = 0;
    const auto [after, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc{} || pid <= 0 || after == rest.data() + rest.size() || *after != '-') continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    gone.push_back(it->path());
  }
  for (const auto& path : gone) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

// A fresh folder named `prefix`, this process's id, '-' and six random characters, which the caller
// removes. The first one of a prefix in a process first clears the folders of gone processes.
inline std::filesystem::path new_scratch_folder(std::string_view prefix) {
  {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> swept;
    std::lock_guard lock(mutex);
    if (swept.emplace(prefix).second) remove_scratch_folders_of_gone_processes(prefix);
  }
  std::string tmpl = (std::filesystem::temp_directory_path() /
                      (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX"))
                         .string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "could not make a scratch folder " + tmpl);
  return tmpl;
}

// A fresh folder (see new_scratch_folder); removed with its content on destruction.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view prefix = "brisel-scratch-") : path_(new_scratch_folder(prefix)) {}
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The one scratch folder of this process for `prefix`, made on first use and removed at exit: for
// fixtures whose files outlive any one scope (a benchmark's tables handed to the store it opens).
inline const std::filesystem::path& process_scratch_folder(std::string_view prefix) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<ScratchFolder>, std::less<>> folders;
  std::lock_guard lock(mutex);
  auto it = folders.find(prefix);
  if (it == folders.end()) it = folders.emplace(std::string(prefix), std::make_unique<ScratchFolder>(prefix)).first;
  return it->second->path();
}

}  // namespace brisel::testing
