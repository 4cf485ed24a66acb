#pragma once
// The system's file dialog: one blocking request that answers with the chosen path, or nothing
// when the user cancels. The windowed implementation lives with the UI; below the window only this
// interface is known, and tests script the answers.
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zantle::platform {

// A filter entry: its shown name and its extensions, each given without a dot.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  friend bool operator==(const FileDialogFilter&, const FileDialogFilter&) = default;
};

struct FileDialogRequest {
  enum class Kind { Save, OpenOne };
  Kind kind = Kind::OpenOne;
  std::string title;
  std::optional<std::string> default_file_name;
  std::vector<FileDialogFilter> filters;  // none: every file
  friend bool operator==(const FileDialogRequest&, const FileDialogRequest&) = default;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Blocks until the user chooses (the path) or cancels (nothing).
  virtual std::optional<std::filesystem::path> show(const FileDialogRequest& request) = 0;
};

// Answers from a script, in order, and keeps every request it was shown. An exhausted script
// answers as a cancelled dialog.
class ScriptedFileDialog final : public FileDialog {
 public:
  void answer(std::optional<std::filesystem::path> path) { answers_.push_back(std::move(path)); }
  std::optional<std::filesystem::path> show(const FileDialogRequest& request) override {
    requests_.push_back(request);
    if (answers_.empty()) return std::nullopt;
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  const std::vector<FileDialogRequest>& requests() const { return requests_; }

 private:
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<FileDialogRequest> requests_;
};

}  // namespace zantle::platform
