// First: its `platform::` names are the global ones, which talvorin::platform would hide.
#include "domain/backup/backup_inputs.hpp"
#include "ondevice/document/document_runner.hpp"
//
#include "app/commands/clients/client_export_commands.hpp"

#include <stop_token>

#include "app/commands/workspace_command.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "domain/backup/backup.hpp"
#include "domain/identifier.hpp"
#include "services/client_export/client_export.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "vault/clients/clients.hpp"
#include "vault/time_text.hpp"

namespace talvorin::app::commands::clients {
namespace {

using domain::backup::ExportClientRecordsInput;

// The two replies of a call that did not fail. A cancelled chooser is an answer, not an error, so
// the page can tell it from a refusal.
constexpr std::string_view kExportSaved = "saved";
constexpr std::string_view kExportCancelled = "cancelled";

// Whatever can be refused without the chooser is checked first; the chooser and the export then
// share one blocking task. The reply is one of the two words above, or the first error met.
Result<std::string> export_client_records(const CommandContext& context, ExportClientRecordsInput input) {
  auto access = TRY(enter_workspace(context));  // released before the chooser opens
  if (!input.plaintext_confirmed)
    return std::unexpected(WorkspaceError::validation("Confirm that this client export will not be encrypted."));
  // The validator's own reason is replaced by a fixed sentence. Later steps use the validated id,
  // not the page's text.
  const auto client_id = domain::validate_uuid_id(input.client_id, "Client ID");
  if (!client_id) return std::unexpected(WorkspaceError::validation("Client ID is not a valid identifier."));
  auto vault = TRY(workspace_vault(context));
  // An unknown client is refused here: no chooser opens for records that aren't there.
  TRY(on_vault(access, [&, id = *client_id] { return vault::clients::get_client(*vault, id); }));
  access.reset();
  auto dialogs = TRY(managed<desktop::api::FileDialogs>(context));
  auto jobs = TRY(managed<workflow::jobs::JobManager>(context));
  auto exports = TRY(managed<ClientExports>(context));
  // Asked for after the client lookup, so a request for an unknown client never occupies the
  // permit.
  auto permit = exports->try_admit();
  if (!permit) {
    return std::unexpected(
        WorkspaceError::conflict("Client records are already being exported. Finish or cancel that export first."));
  }
  // Taken before the chooser opens, so the task can tell whether the vault was closed in the
  // meantime.
  const std::uint64_t generation = vault->close_generation();
  return core::tasks::blocking([=, id = *client_id]() -> Result<std::string> {
    const auto held = permit;  // covers the open chooser and the export
    auto chosen = desktop::api::choose_and_wait(*dialogs, {.title = "Export client records", .folder = true});
    if (!chosen) return std::string(kExportCancelled);
    // This second share stays in scope until the task returns, so it spans the whole export.
    auto guard = TRY(enter_workspace(context));
    // Without this comparison, a client looked up before the chooser could be exported from a
    // workspace that has since closed and reopened.
    if (vault->close_generation() != generation)
      return std::unexpected(WorkspaceError::cancelled("The workspace changed. Export the client records again."));
    const std::filesystem::path destination(*chosen);
    if (chosen->empty() || !destination.is_absolute())
      return std::unexpected(WorkspaceError::validation("Choose a local folder for the client records."));
    std::stop_source cancel;
    // The codec and the export both get tokens of the one stop source registered here, so a single
    // stop request reaches both. The run stays registered until the task returns.
    auto run = TRY(jobs->register_workspace_run(std::nullopt, cancel, std::nullopt));
    services::client_export::NativeClientExportCodec codec(exports->locate_worker(), cancel.get_token());
    TRY(services::client_export::export_selected(*vault, id, destination, vault::now_unix_ms(), codec,
                                                 cancel.get_token(), exports->staging_records()));
    return std::string(kExportSaved);
  });
}

}  // namespace

// exchange sets the flag and returns its old value in one atomic step. Of two calls at once, one
// sees false and gets the permit; the other sees true and gets null.
ClientExports::Permit ClientExports::try_admit() {
  struct Held {
    std::shared_ptr<std::atomic<bool>> busy;
    // Runs when the last copy of the permit goes, even through shared_ptr<void>, which remembers
    // how to destroy the original type. Because Held shares ownership of the flag, a permit may
    // outlive the ClientExports that issued it.
    ~Held() { busy->store(false); }
  };
  if (busy_->exchange(true)) return nullptr;
  return std::make_shared<Held>(busy_);
}

Status register_client_export_commands(CommandTable& table) {
  return table.add("export_client_records", export_client_records);
}

}  // namespace talvorin::app::commands::clients
