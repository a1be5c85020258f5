/*
 * Builds the views that describe the state of an update and turns them into JSON. Each factory
 * starts from of(), which sets the state, and fills just the fields belonging to that state.
 * to_json then picks its fields by the state alone, so the factories and its switch must agree on
 * what each state carries.
 */
#include "domain/update/update.hpp"

#include <array>

#include "core/base/try.hpp"

namespace talvorin::domain::update {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {
// These tables are indexed by the enum's numeric value, so names must stand in enumerator order. A
// new enumerator needs its name at the same position, as the lookups below do not check the index.
constexpr std::array<std::string_view, 4> kReasons{"recording", "job", "backup", "unsaved"};
constexpr std::array<std::string_view, 5> kStages{"check", "download", "verify", "install", "backup"};
constexpr std::array<std::string_view, 10> kStates{"idle",      "checking",   "available",  "waiting", "downloading",
                                                   "verifying", "installing", "restarting", "failed",  "upToDate"};
}  // namespace

std::string_view as_str(UpdateWaitReason reason) { return kReasons[static_cast<std::size_t>(reason)]; }
std::string_view as_str(UpdateFailedStage stage) { return kStages[static_cast<std::size_t>(stage)]; }
std::string_view as_str(UpdateState state) { return kStates[static_cast<std::size_t>(state)]; }

// Used directly, this suits states without further data; other fields keep their defaults.
UpdateView UpdateView::of(UpdateState state) {
  UpdateView view;
  view.state = state;
  return view;
}

// The size is optional, since it may not be known when the update is announced.
UpdateView UpdateView::available(std::string version, std::string notes, std::string date,
                                 std::optional<std::uint64_t> size) {
  UpdateView view = of(UpdateState::Available);
  view.version = std::move(version);
  view.notes = std::move(notes);
  view.date = std::move(date);
  view.size = size;
  return view;
}

UpdateView UpdateView::waiting(UpdateWaitReason reason) {
  UpdateView view = of(UpdateState::Waiting);
  view.reason = reason;
  return view;
}

UpdateView UpdateView::downloading(std::uint64_t done, std::optional<std::uint64_t> total) {
  UpdateView view = of(UpdateState::Downloading);
  view.done = done;
  view.total = total;
  return view;
}

UpdateView UpdateView::failed(UpdateFailedStage stage, std::string message) {
  UpdateView view = of(UpdateState::Failed);
  view.stage = stage;
  view.message = std::move(message);
  return view;
}

UpdateView UpdateView::up_to_date(std::int64_t checked_at_ms) {
  UpdateView view = of(UpdateState::UpToDate);
  view.checked_at = checked_at_ms;
  return view;
}

// Key order is kept by ordered_json, with "state" first. Fields set for another state are left
// out, even if they hold values.
ordered_json UpdateView::to_json() const {
  ordered_json out;
  out["state"] = as_str(state);
  switch (state) {
    case UpdateState::Available:
      out["version"] = version;
      out["notes"] = notes;
      out["date"] = date;
      // An unknown size is written as null, so the key is present either way and a reader can tell
      // it from a size of 0.
      out["size"] = size ? ordered_json(*size) : ordered_json(nullptr);
      break;
    case UpdateState::Waiting:
      out["reason"] = as_str(reason);
      break;
    case UpdateState::Downloading:
      out["done"] = done;
      // As with the size, an unknown total becomes null while "done" still reports progress.
      out["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
      break;
    case UpdateState::Failed:
      out["stage"] = as_str(stage);
      out["message"] = message;
      break;
    case UpdateState::UpToDate:
      out["checked_at"] = checked_at;
      break;
    // The remaining states, such as idle or verifying, consist of "state" alone. A new state that
    // carries data needs its own case, or its data is silently dropped.
    default:
      break;
  }
  return out;
}

ordered_json UpdateInstallConfirmation::to_json() const {
  ordered_json out;
  out["nonce"] = nonce;
  return out;
}

}  // namespace talvorin::domain::update
