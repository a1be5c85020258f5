/*
 * Brings the application up in one pass: prepares the data folder, takes the instance lease on it,
 * then builds the vault, job manager and event publisher. A folder, lease or tray failure ends the
 * pass with an error text. The publisher goes back to the caller in the outcome instead of into
 * managed state.
 */
#include "setup/setup_hook.hpp"

#include "jobs/job_manager.hpp"
#include "setup/app_data_dir.hpp"
#include "system_info/app_storage.hpp"
#include "vault/open.hpp"
#include "vault/vault.hpp"
#include "vault/vault_key.hpp"
#include "workspace_instance/instance_lease.hpp"

namespace talvorin::setup {
namespace {

using Failure = std::unexpected<std::string>;

// Any error other than Busy gets the kNotReserved text.
std::string lease_failure(workspace_instance::LeaseError error) {
  return std::string(error == workspace_instance::LeaseError::Busy ? kAlreadyRunning : kNotReserved);
}

events::EventSources event_sources(const std::shared_ptr<jobs::JobManager>& jobs) {
  // The recording and model sources join with the recording service and model coordinator;
  // until then nothing marks them changed.
  return {
      [] { return nlohmann::ordered_json(); },
      [jobs] { return jobs::to_json(jobs->list()); },
      [] { return nlohmann::ordered_json(); },
  };
}

}  // namespace

std::expected<SetupOutcome, std::string> setup_app(std::shared_ptr<desktop::AppHandle> app, SetupOptions options) {
  desktop::ManagedState& state = app->state();

  auto data_dir = app_data_dir(options.bundle_identifier);
  if (!data_dir) return Failure(data_dir.error());
  const std::filesystem::path& d = *data_dir;
  if (auto made = vault::ensure_private_dir(d); !made) return Failure(made.error().to_string());

  // Taken before the vault is built, so a second instance on the same folder gets the Busy text
  // and goes no further.
  auto lease = workspace_instance::InstanceLease::acquire(d);
  if (!lease) return Failure(lease_failure(lease.error()));
  // The local result is destroyed on return; managed state takes over the lease so that it
  // outlives this call.
  state.manage(std::make_shared<workspace_instance::InstanceLease>(std::move(*lease)));

  auto key_provider = vault::KeychainKeyProvider::for_application(options.keychain, options.bundle_identifier);
  auto workspace_vault = std::make_shared<vault::Vault>(d / "vault", key_provider);
  if (auto playback = state.try_get<vault::PlaybackCache>()) workspace_vault->attach_playback_cache(playback);

  // The job manager needs the publisher to be created, and the publisher's sources read the job
  // list, so the publisher is created first and started last.
  auto publisher = std::make_shared<events::WorkspaceEvents>();
  auto job_manager = jobs::JobManager::create(publisher);

  events::MainWindowHooks hooks = std::move(options.window_hooks);
  // A caller without this hook gets one that answers false, so the sink has something to call.
  if (!hooks.settings_deliverable) hooks.settings_deliverable = [] { return false; };
  events::WorkspaceEvents::start(publisher, std::make_unique<events::MainWindowSink>(app, std::move(hooks)),
                                 event_sources(job_manager));

  state.manage(workspace_vault);
  state.manage(job_manager);
  state.manage(std::make_shared<system_info::AppStorage>(system_info::AppStorage{d, options.app_version}));

  if (options.setup_tray) {
    if (auto tray = options.setup_tray(); !tray) return Failure(tray.error());
  }
  if (options.reveal_after) options.reveal_after(kFallbackReveal);
  return SetupOutcome{publisher};
}

}  // namespace talvorin::setup
