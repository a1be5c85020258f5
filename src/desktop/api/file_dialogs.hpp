// Native file dialogs for the commands that pick or save files. The callback runs on the main
// thread with the chosen path, or none when the clinician cancelled.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvorin::desktop::api {

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.wav"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::string suggested_name;  // save dialogs
  bool save = false;
  // Save dialogs: whether a taken name asks to be replaced; off where the saver never replaces
  // and numbers the new file instead.
  bool confirm_overwrite = true;
  bool folder = false;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Any thread.
  virtual void choose(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) = 0;
};

// Blocks until the clinician has answered the dialog: for command threads, never the main one.
// Only the dialog's callback holds the promise: a dialog dropped unshown (the main loop ended
// with it still queued) takes the promise along, and the wait ends as a dialog closed unanswered.
inline std::optional<std::string> choose_and_wait(FileDialogs& dialogs, FileDialogOptions options) {
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  dialogs.choose(std::move(options),
                 [chosen = std::move(chosen)](std::optional<std::string> path) { chosen->set_value(std::move(path)); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace talvorin::desktop::api
