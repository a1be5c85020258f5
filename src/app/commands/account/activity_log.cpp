/*
 * Reads, verifies and exports the audit log for the page. Listing and verifying enter the
 * workspace, fetch the vault and its anchor store, and pass the work to on_vault with that access.
 * An export takes the table's permit, notes the vault's close generation and drops its access for
 * the dialog; export_chosen then enters again, compares the generation and writes through
 * write_activity_log_file.
 */
#include "app/commands/account/activity_log.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "app/commands/workspace_command.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "domain/audit/audit_inputs.hpp"
#include "domain/errors/activity_log_error.hpp"
#include "services/chosen_file/private_file.hpp"
#include "vault/audit/activity_log.hpp"

namespace talvorin::app::commands::account {
namespace {

namespace dal = domain::audit::activity_log;
using domain::ActivityLogError;

// The two export outcomes that are not errors. A vault closed during the dialog is reported with
// the second one, just like a dismissed dialog.
constexpr std::string_view kSaved = "saved";
constexpr std::string_view kCancelled = "cancelled";

// Milliseconds since the system clock's epoch, so a time 2.5 seconds after it gives 2500. This
// clock can be set back, so the value is a date and not a way to measure durations.
std::uint64_t wall_clock_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The one permit of the table's exports; released when the holder goes, whatever the outcome.
class ExportPermit {
 public:
  static std::optional<ExportPermit> try_take(std::shared_ptr<std::atomic<bool>> busy) {
    // exchange sets the flag and returns its former value in one atomic step. A free flag gives
    // false and the caller gets the permit; a taken one gives true, stays true and yields nullopt.
    // Two callers can't both see false.
    if (busy->exchange(true)) return std::nullopt;
    return ExportPermit(std::move(busy));
  }
  // Moving empties the source's pointer, so its destructor leaves the flag alone. Returning from
  // try_take relies on this: the temporary moved into the optional would otherwise free the permit
  // at once. Copies are barred because the first to go would release it for both.
  ExportPermit(ExportPermit&& other) noexcept = default;
  ExportPermit(const ExportPermit&) = delete;
  ~ExportPermit() {
    if (busy_) busy_->store(false);
  }

 private:
  explicit ExportPermit(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  std::shared_ptr<std::atomic<bool>> busy_;
};

Result<Json> list_activity_log(const CommandContext& context, dal::ActivityLogInput input) {
  auto access = TRY(enter_workspace(context));
  // The cursor is parsed here only to refuse a bad one; the original text is what travels on to
  // activity_log_page.
  if (!vault::audit::activity_log::parse_cursor(input.before_sequence))
    return domain::fail(ActivityLogError::InvalidPage);
  auto vault = TRY(workspace_vault(context));
  auto anchors = TRY(vault->audit_anchor_store());
  // The lambda holds its own handles and the moved cursor, and reads the clock when it runs rather
  // than when the command arrives.
  return reply(on_vault(access, [vault, anchors, cursor = std::move(input.before_sequence)] {
    return vault::audit::activity_log::activity_log_page(*vault, *anchors, cursor, wall_clock_ms());
  }));
}

Result<Json> verify_audit_log(const CommandContext& context) {
  auto access = TRY(enter_workspace(context));
  auto vault = TRY(workspace_vault(context));
  auto anchors = TRY(vault->audit_anchor_store());
  return reply(on_vault(access, [vault, anchors] {
    return vault::audit::activity_log::verify_activity_log(*vault, *anchors, wall_clock_ms());
  }));
}

desktop::api::FileDialogOptions export_dialog() {
  return {.title = "Export activity log",
          .filters = {{"CSV", {"*.csv"}}},
          .suggested_name = "Talvorin activity log.csv",
          .save = true};
}

// After the dialog: the workspace must be the one that was open before it, admitted again and
// held until the file is written.
Result<std::string> export_chosen(const CommandContext& context, vault::Vault& vault, std::uint64_t generation,
                                  const std::string& chosen) {
  // Any difference counts, even if the vault is open again: noted as 4 and now read as 5, the
  // export is cancelled.
  const auto moved = [&] { return vault.close_generation() != generation; };
  if (moved()) return std::string(kCancelled);
  auto access = enter_workspace(context);
  if (!access) {
    // Entry can fail because the vault was closed just after the first check. That is a
    // cancellation; other refusals go to the page as errors.
    if (moved()) return std::string(kCancelled);
    return std::unexpected(std::move(access).error());
  }
  // Checked once more with the access held, since a close and reopening could fall between the
  // first check and the entry.
  if (moved()) return std::string(kCancelled);
  auto anchors = TRY(vault.audit_anchor_store());
  const std::filesystem::path path(chosen);
  // A relative path would be resolved against the process's working directory, so only an absolute
  // one goes on to the writer.
  if (chosen.empty() || !path.is_absolute()) return domain::fail(ActivityLogError::NotLocal);
  TRY_VOID(write_activity_log_file(vault, *anchors, path));
  return std::string(kSaved);
}

Result<std::string> export_activity_log(const CommandContext& context, std::shared_ptr<std::atomic<bool>> busy) {
  auto access = TRY(enter_workspace(context));
  // Taken after entry, so a refused entry never occupies the permit. From here on, early returns
  // free it through the destructor.
  auto permit = ExportPermit::try_take(std::move(busy));
  if (!permit) return domain::fail(ActivityLogError::ExportBusy);
  auto vault = TRY(workspace_vault(context));
  auto dialogs = TRY(managed<desktop::api::FileDialogs>(context));
  // Must be read before the access is dropped. Read later, it could already include a close that
  // happened in between, and the export would go ahead.
  const std::uint64_t generation = vault->close_generation();
  access.reset();  // no share of the workspace while the dialog waits for the clinician
  // The permit stays here, not in the task: it is given back before the reply is sent.
  auto outcome = core::tasks::blocking([context, vault, dialogs, generation]() -> Result<std::string> {
    auto chosen = desktop::api::choose_and_wait(*dialogs, export_dialog());
    if (!chosen) return std::string(kCancelled);
    return export_chosen(context, *vault, generation, *chosen);
  });
  permit.reset();
  return outcome;
}

}  // namespace

Status write_activity_log_file(vault::Vault& vault, domain::audit::AuditAnchorStore& anchors,
                               const std::filesystem::path& path) {
  // The write callback can only fail with an error code, so the vault's full error is carried out
  // through this variable.
  std::optional<WorkspaceError> refused;
  auto written = services::chosen_file::write_private_file_with(path, [&](int fd) -> services::chosen_file::FileStatus {
    auto exported = vault::audit::activity_log::export_activity_log(vault, anchors, fd);
    if (exported) return {};
    refused = std::move(exported).error();
    // This code makes the writer treat the content as failed; the page gets the error kept in
    // refused instead.
    return std::unexpected(services::chosen_file::make_error_code(services::chosen_file::ProducerError::ActivityLog));
  });
  if (written) return {};
  // Tested before the general failure, so a refusal by the vault is not reported as a file that
  // could not be saved.
  if (refused) return std::unexpected(std::move(*refused));
  return domain::fail(ActivityLogError::NotSaved);
}

Status register_activity_log_commands(CommandTable& table) {
  TRY_VOID(table.add("list_activity_log", list_activity_log));
  TRY_VOID(table.add("verify_audit_log", verify_audit_log));
  // One flag per registration, shared by the handler's copies through the pointer. A local atomic
  // could not be captured by copy and would end with this function.
  auto busy = std::make_shared<std::atomic<bool>>(false);
  TRY_VOID(table.add("export_activity_log",
                     [busy](const CommandContext& context) { return export_activity_log(context, busy); }));
  return {};
}

}  // namespace talvorin::app::commands::account
