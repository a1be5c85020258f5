/*
 * Turns the page's account requests into calls on the shared AccountWorkspace and its answers into
 * ordered JSON. A handler first goes through workspace_for and stops with that error before the
 * account is touched. Bootstrap and retry share open_for_page, which opens the workspace, starts
 * the follow-up work and builds one reply from the opening's snapshot and the optional
 * BootstrapSources.
 */
#include "app/commands/account/account_commands.hpp"

#include "domain/account/account_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "security/account/account_types.hpp"
#include "security/account_workspace/account_workspace.hpp"

template <>
struct talvorin::app::commands::ArgDecoder<talvorin::domain::account::StartSignInInput> {
  // The record's own parse error is wrapped as a validation error, so start_sign_in is written
  // against an input that has already been decoded.
  static Result<domain::account::StartSignInInput> decode(const nlohmann::json& value) {
    auto decoded = domain::account::StartSignInInput::from_json(value);
    if (!decoded) return std::unexpected(WorkspaceError::validation(decoded.error()));
    return *decoded;
  }
};

namespace talvorin::app::commands::account {
namespace {

using nlohmann::ordered_json;
using security::account_workspace::AccountWorkspace;
using AccountReply = Result<ordered_json>;

// The label is compared before the state is looked up, so a call from another window gets
// UnauthorizedWindow whether or not a workspace is registered.
Result<std::shared_ptr<AccountWorkspace>> workspace_for(const CommandContext& context) {
  if (context.window_label != "main") {
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow,
                                          "Workspace commands are only available from the main window."));
  }
  auto workspace = context.state<AccountWorkspace>();
  if (!workspace) return std::unexpected(WorkspaceError::internal("The account is unavailable."));
  return workspace;
}

AccountReply account_status(const CommandContext& context) {
  auto workspace = TRY(workspace_for(context));
  return TRY(workspace->status()).to_json();
}

AccountReply start_sign_in(const CommandContext& context, domain::account::StartSignInInput input) {
  auto workspace = TRY(workspace_for(context));
  return TRY(workspace->start_sign_in(input.intent)).to_json();
}

AccountReply cancel_sign_in(const CommandContext& context) {
  auto workspace = TRY(workspace_for(context));
  return TRY(workspace->cancel_sign_in()).to_json();
}

Status reopen_sign_in_page(const CommandContext& context) {
  auto workspace = TRY(workspace_for(context));
  return workspace->reopen_sign_in_page();
}

AccountReply sign_out(const CommandContext& context) {
  auto workspace = TRY(workspace_for(context));
  return TRY(workspace->sign_out()).to_json();
}

AccountReply open_for_page(const CommandContext& context, bool reset_edits) {
  auto workspace = TRY(workspace_for(context));
  auto sources = context.state<BootstrapSources>();
  // A failed opening returns here, before edits are reset, the refresh is claimed or provisioning
  // starts.
  auto opening = TRY(workspace->open_workspace());
  // Only bootstrap passes true; a retry leaves transcript edits alone. The function is tested
  // first because calling an empty std::function throws.
  if (reset_edits && sources && sources->reset_transcript_edits) sources->reset_transcript_edits();
  // The refresh runs only for the call whose claim succeeds, so keep the two calls together and in
  // this order.
  if (workspace->claim_bootstrap_refresh()) workspace->refresh_after_bootstrap();
  const bool ready = opening.snapshot.status.state == vault::VaultStateKind::Ready;
  // A vault in another state skips provisioning but still gets a full reply, with that state under
  // "vault".
  if (ready && sources && sources->ensure_provisioned) sources->ensure_provisioned();
  ordered_json reply;
  reply["vault"] = opening.snapshot.status.to_json();
  reply["settings"] = opening.snapshot.settings ? opening.snapshot.settings->to_json() : ordered_json(nullptr);
  reply["clientList"] = opening.snapshot.clients.to_json();
  ordered_json sessions = ordered_json::array();
  for (const auto& session : opening.snapshot.sessions) sessions.push_back(domain::session::to_json(session));
  reply["sessions"] = std::move(sessions);
  // Without sources, or with an empty function, the key is still sent: modelStatus becomes null
  // and jobs an empty array.
  reply["modelStatus"] = sources && sources->model_status ? sources->model_status() : ordered_json(nullptr);
  reply["jobs"] = sources && sources->jobs ? sources->jobs() : ordered_json::array();
  // The opening's access is kept while the sources are asked and the reply is built, and given up
  // just before returning.
  opening.access.reset();
  return reply;
}

AccountReply bootstrap_workspace(const CommandContext& context) { return open_for_page(context, true); }
AccountReply retry_workspace_unlock(const CommandContext& context) { return open_for_page(context, false); }

}  // namespace

Status register_account_commands(CommandTable& table) {
  TRY_VOID(table.add("account_status", account_status));
  TRY_VOID(table.add("start_sign_in", start_sign_in));
  TRY_VOID(table.add("cancel_sign_in", cancel_sign_in));
  TRY_VOID(table.add("reopen_sign_in_page", reopen_sign_in_page));
  TRY_VOID(table.add("sign_out", sign_out));
  TRY_VOID(table.add("bootstrap_workspace", bootstrap_workspace));
  return table.add("retry_workspace_unlock", retry_workspace_unlock);
}

}  // namespace talvorin::app::commands::account
