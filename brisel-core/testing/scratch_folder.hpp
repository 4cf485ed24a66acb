#pragma once
// Scratch folders under the system's temporary folder for tests and benchmarks, removed with all
// they hold when their holder goes, so that a run leaves nothing behind, passed or failed.
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace brisel::testing {

// A fresh folder named `prefix` and six random characters; removed with its content on destruction.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view prefix = "brisel-scratch-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "could not make a scratch folder " + tmpl);
    path_ = tmpl;
  }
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
