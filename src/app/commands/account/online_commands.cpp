/*
 * Connects the page's feedback and partner commands to their services, decoding arguments on the
 * way in and turning results into JSON on the way out. Arguments pass through RecordDecoder, which
 * the ArgDecoder specialisations inherit. Handlers that send feedback or deal with partners look
 * up the service, try the workspace gate and return the service's own failure type. The partner
 * ones share that entry in partner_service.
 */
#include "app/commands/account/online_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/feedback/feedback_inputs.hpp"
#include "domain/partners/partners_inputs.hpp"
#include "services/feedback/feedback_service.hpp"
#include "services/partners/partner_service.hpp"

namespace talvorin::app::commands::account::online {

// Works for any record whose from_json returns an expected-like result with an error that
// WorkspaceError::validation accepts. A new input type needs only a specialisation that inherits
// from this.
template <class Record>
struct RecordDecoder {
  static Result<Record> decode(const nlohmann::json& value) {
    auto decoded = Record::from_json(value);
    if (!decoded) return std::unexpected(WorkspaceError::validation(decoded.error()));
    // Moves the record out of the local result, which is not used again.
    return std::move(*decoded);
  }
};

}  // namespace talvorin::app::commands::account::online

// These specialisations must stay above the registrations. Using ArgDecoder for one of these types
// before its specialisation is declared would make the program ill-formed.
template <>
struct talvorin::app::commands::ArgDecoder<talvorin::domain::feedback::FeedbackInput>
    : talvorin::app::commands::account::online::RecordDecoder<talvorin::domain::feedback::FeedbackInput> {};
template <>
struct talvorin::app::commands::ArgDecoder<talvorin::domain::partners::PartnerInput>
    : talvorin::app::commands::account::online::RecordDecoder<talvorin::domain::partners::PartnerInput> {};
template <>
struct talvorin::app::commands::ArgDecoder<talvorin::domain::partners::PartnerPreferences>
    : talvorin::app::commands::account::online::RecordDecoder<talvorin::domain::partners::PartnerPreferences> {};

namespace talvorin::app::commands::account {
namespace {

using domain::feedback::FeedbackFailure;
using domain::feedback::FeedbackFailureCode;
using domain::partners::PartnerFailure;
using domain::partners::PartnerFailureCode;
using services::feedback::FeedbackService;
using services::partners::PartnerService;

// The error side is the service's failure and not WorkspaceError, so a refusal by the workspace
// gate has to be translated by hand in the handlers.
template <class T>
using FeedbackReply = std::expected<T, FeedbackFailure>;
template <class T>
using PartnerReply = std::expected<T, PartnerFailure>;

// Checks the window label but does not enter the workspace, so the gate plays no part in this
// answer.
Result<Json> feedback_context(const CommandContext& context) {
  if (context.window_label != "main") {
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow,
                                          "Workspace commands are only available from the main window."));
  }
  auto service = TRY(managed<FeedbackService>(context));
  return service->context().to_json();
}

FeedbackReply<Json> send_feedback(const CommandContext& context, domain::feedback::FeedbackInput input) {
  const FeedbackFailure unavailable{FeedbackFailureCode::Unavailable, 0};
  auto service = context.state<FeedbackService>();
  // A missing service and a refused entry give the same failure, so the page can't tell them
  // apart.
  if (!service) return std::unexpected(unavailable);
  // The gate is only tried here; the service takes its own scope.
  if (!enter_workspace(context)) return std::unexpected(unavailable);
  // The access from the check above was a temporary and is already gone, so send runs without a
  // share held by this handler. Keeping it in a variable would hold it alongside the scope the
  // service takes for itself.
  auto receipt = service->send(std::move(input));
  if (!receipt) return std::unexpected(receipt.error());
  return receipt->to_json();
}

// Every partner command: the main window with the workspace open, then the service.
PartnerReply<std::shared_ptr<PartnerService>> partner_service(const CommandContext& context) {
  // The one answer for both a missing service and a refused entry; the gate's own error is
  // dropped.
  const PartnerFailure sign_in{PartnerFailureCode::SignInRequired, std::nullopt};
  auto service = context.state<PartnerService>();
  // The entry is tried only when the service exists, and its access ends with this condition. The
  // caller therefore gets the service but no hold on the workspace.
  if (!service || !enter_workspace(context)) return std::unexpected(sign_in);
  return service;
}

PartnerReply<Json> partner_team(const CommandContext& context) {
  auto service = partner_service(context);
  if (!service) return std::unexpected(service.error());
  // The result is a double layer: the outer expected is the entry check, the inner one the
  // service's answer. Each is tested before it is used, and both carry PartnerFailure, so errors
  // pass through unchanged.
  auto roster = (*service)->team();
  if (!roster) return std::unexpected(roster.error());
  // The roster converts to Json directly, while the application and the preferences go through
  // their to_json.
  return Json(std::move(*roster));
}

PartnerReply<Json> partner_application(const CommandContext& context) {
  auto service = partner_service(context);
  if (!service) return std::unexpected(service.error());
  auto application = (*service)->application();
  if (!application) return std::unexpected(application.error());
  return application->to_json();
}

PartnerReply<Json> submit_partner_application(const CommandContext& context, domain::partners::PartnerInput input) {
  auto service = partner_service(context);
  if (!service) return std::unexpected(service.error());
  // The input is moved into the service, so it can't be used for a second attempt here.
  auto application = (*service)->submit(std::move(input));
  if (!application) return std::unexpected(application.error());
  return application->to_json();
}

PartnerReply<Json> partner_preferences(const CommandContext& context) {
  auto service = partner_service(context);
  if (!service) return std::unexpected(service.error());
  auto preferences = (*service)->preferences();
  if (!preferences) return std::unexpected(preferences.error());
  return preferences->to_json();
}

PartnerReply<void> set_partner_preferences(const CommandContext& context,
                                           domain::partners::PartnerPreferences preferences) {
  auto service = partner_service(context);
  if (!service) return std::unexpected(service.error());
  // Success has no value to convert, so the service's result is returned as it is.
  return (*service)->set_preferences(std::move(preferences));
}

}  // namespace

Status register_feedback_commands(CommandTable& table) {
  TRY_VOID(table.add("send_feedback", send_feedback));
  return table.add("feedback_context", feedback_context);
}

// The returned Status is the first refusal, or the result of the last add when the earlier ones
// succeed.
Status register_partner_commands(CommandTable& table) {
  TRY_VOID(table.add("submit_partner_application", submit_partner_application));
  TRY_VOID(table.add("partner_application", partner_application));
  TRY_VOID(table.add("partner_team", partner_team));
  TRY_VOID(table.add("set_partner_preferences", set_partner_preferences));
  return table.add("partner_preferences", partner_preferences);
}

}  // namespace talvorin::app::commands::account
