/*
 * Turns permission queries into requests to a capture client and waits for each answer, which a
 * stop token can cut short. Both public queries go through `ask`, which handles cancellation and a
 * wait that ends without an answer; they then pick the response type they expect and treat another
 * type as an internal error. Requesting access checks the status first.
 */
#include "services/microphone/microphone_access.hpp"

namespace talvorin::services::microphone {

namespace req = ondevice::worker_codec::request;
namespace rsp = ondevice::worker_codec::response;

namespace {
WorkspaceError access_cancelled() { return WorkspaceError::cancelled("Microphone access cancelled."); }

// Maps by name, so the numeric values of the two enums need not agree.
MicrophoneAccessStatus from_wire(ondevice::worker_codec::MicrophoneAccessStatus status) {
  using Wire = ondevice::worker_codec::MicrophoneAccessStatus;
  switch (status) {
    case Wire::NotDetermined:
      return MicrophoneAccessStatus::NotDetermined;
    case Wire::Denied:
      return MicrophoneAccessStatus::Denied;
    case Wire::Restricted:
      return MicrophoneAccessStatus::Restricted;
    case Wire::Authorized:
      break;
  }
  return MicrophoneAccessStatus::Authorized;
}
}  // namespace

Result<ondevice::worker_codec::Response> MicrophoneAccess::ask(ondevice::worker_codec::Request request,
                                                               const std::optional<std::stop_token>& cancel) {
  // A query cancelled beforehand is never submitted.
  if (cancel && cancel->stop_requested()) return std::unexpected(access_cancelled());
  auto reply = TRY(client_->submit(std::move(request), {}));
  std::optional<Result<ondevice::worker_codec::Response>> answer;
  // Without a token from the caller, a default stop_token stands in; it can never be stopped, so
  // `Stopped` can't come from it.
  switch (reply.wait(answer, cancel.value_or(std::stop_token{}))) {
    case core::tasks::WaitEnd::Ready:
      return std::move(*answer);
    case core::tasks::WaitEnd::Stopped:
      return std::unexpected(access_cancelled());
    default:
      return std::unexpected(ondevice::capture::CaptureClient::stopped());
  }
}

Result<MicrophoneAccessStatus> MicrophoneAccess::status(std::optional<std::stop_token> cancel) {
  auto answer = TRY(ask(req::MicrophoneAccessStatus{}, cancel));
  if (const auto* status = std::get_if<rsp::MicrophoneAccessStatus>(&answer)) return from_wire(status->status);
  return std::unexpected(WorkspaceError::internal("Microphone access couldn't be checked."));
}

Result<MicrophoneAccessStatus> MicrophoneAccess::request(std::optional<std::stop_token> cancel) {
  auto current = status(cancel);
  if (!current) return current;
  // Goes on only when undecided; errors and decided states are returned as they are.
  if (*current != MicrophoneAccessStatus::NotDetermined) return current;
  auto answer = TRY(ask(req::RequestMicrophoneAccess{}, cancel));
  if (const auto* access = std::get_if<rsp::MicrophoneAccess>(&answer)) {
    // The answer is a plain yes or no, so a refusal reads as `Denied` here, never as `Restricted`.
    return access->authorized ? MicrophoneAccessStatus::Authorized : MicrophoneAccessStatus::Denied;
  }
  return std::unexpected(WorkspaceError::internal("Microphone access couldn't be requested."));
}

// `NotDetermined` gets an invitation to try again, since the settings hint fits only a permission
// that was decided.
std::optional<WorkspaceError> denied_access_error(MicrophoneAccessStatus status) {
  switch (status) {
    case MicrophoneAccessStatus::Denied:
    case MicrophoneAccessStatus::Restricted:
      return WorkspaceError::validation(
          "Talvorin can't use the microphone. Allow it in System Settings › Privacy & Security › Microphone.");
    case MicrophoneAccessStatus::NotDetermined:
      return WorkspaceError::internal("Microphone access wasn't answered. Try again.");
    case MicrophoneAccessStatus::Authorized:
      break;
  }
  return std::nullopt;
}

}  // namespace talvorin::services::microphone
