// The update status the page shows and the install confirmation it is asked for. Values
// only; the page always receives a whole state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::update {

enum class UpdateWaitReason { Recording, Job, Backup, Unsaved };
enum class UpdateFailedStage { Check, Download, Verify, Install, Backup };
enum class UpdateState {
  Idle,
  Checking,
  Available,
  Waiting,
  Downloading,
  Verifying,
  Installing,
  Restarting,
  Failed,
  UpToDate
};

std::string_view as_str(UpdateWaitReason reason);
std::string_view as_str(UpdateFailedStage stage);
std::string_view as_str(UpdateState state);

struct UpdateView {
  UpdateState state = UpdateState::Idle;
  // Available
  std::string version;
  std::string notes;
  std::string date;
  std::optional<std::uint64_t> size;
  // Waiting
  UpdateWaitReason reason = UpdateWaitReason::Recording;
  // Downloading
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  // Failed
  UpdateFailedStage stage = UpdateFailedStage::Check;
  std::string message;
  // UpToDate
  std::int64_t checked_at = 0;

  static UpdateView idle() { return {}; }
  static UpdateView of(UpdateState state);
  static UpdateView available(std::string version, std::string notes, std::string date,
                              std::optional<std::uint64_t> size);
  static UpdateView waiting(UpdateWaitReason reason);
  static UpdateView downloading(std::uint64_t done, std::optional<std::uint64_t> total);
  static UpdateView failed(UpdateFailedStage stage, std::string message);
  static UpdateView up_to_date(std::int64_t checked_at_ms);

  // Only the keys of the current state.
  nlohmann::ordered_json to_json() const;
};

struct UpdateInstallConfirmation {
  std::string nonce;
  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::update
