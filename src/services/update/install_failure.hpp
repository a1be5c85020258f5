// The failure of any update step: the stage and sentence the page sees, and a detail it never
// sees (where a previous version was left when it could not be restored). A value.
#pragma once

#include <optional>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/update/update.hpp"
#include "platform/updater/updater.hpp"

namespace talvorin::services::update {

using domain::update::UpdateFailedStage;

struct InstallFailure {
  UpdateFailedStage stage = UpdateFailedStage::Install;
  std::string message;
  std::optional<std::string> detail;
  bool cancelled = false;  // the person hid the update while it downloaded: nothing to report

  static InstallFailure of(UpdateFailedStage stage, const WorkspaceError& error) {
    return {stage, std::string(error.message()), std::nullopt};
  }
  static InstallFailure of(UpdateFailedStage stage, std::string text) { return {stage, std::move(text), std::nullopt}; }
};

std::string_view default_message(UpdateFailedStage stage);
// The one table from an updater failure to a sentence and a stage.
InstallFailure plugin_failure(UpdateFailedStage stage, const platform::updater::UpdaterFailure& failure);

}  // namespace talvorin::services::update
