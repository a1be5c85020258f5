#include "ondevice/provisioning/provisioning.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>

#include "ondevice/provisioning/cache_repair.hpp"
#include "ondevice/provisioning/hub_download.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/engine/preparation.hpp"
#include "ondevice/models/preparation_receipts.hpp"
#include "core/tasks/blocking.hpp"
#include "platform/log/log.hpp"
#include "vault/open.hpp"

namespace talvorin::ondevice::provisioning {

namespace {

namespace fs = std::filesystem;

constexpr std::array kRunOrder{engine::ModelCapability::Transcription, engine::ModelCapability::MoodAnalysis,
                               engine::ModelCapability::Summary, engine::ModelCapability::VoiceRecognition,
                               engine::ModelCapability::SearchAndLearning};
constexpr std::size_t kDownloadsInFlight = 3;
constexpr std::uint64_t kSpareBytes = 1'073'741'824;
constexpr const char* kSetupDidNotFinish = "On-device model setup did not finish.";
constexpr const char* kDownloadsFailed = "On-device models couldn't be downloaded. Check your connection.";

// Written forwards rather than by inserting into the digits, which GCC 12 at -O2 warns about (-Wrestrict).
std::string with_separators(std::uint64_t whole) {
  const std::string digits = std::to_string(whole);
  std::string written;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) written += ',';
    written += digits[i];
  }
  return written;
}

// Whole mebibytes with thousands separators, as the page writes sizes ("2,614 MB").
std::string megabytes(std::uint64_t bytes) {
  return with_separators(bytes == 0 ? 0 : std::max<std::uint64_t>(1, (bytes + (1U << 19)) >> 20));
}

// The same, rounded down: part of a size that would otherwise round up to all of it.
std::string megabytes_below(std::uint64_t bytes) { return with_separators(bytes >> 20); }

struct Missing {
  std::size_t models = 0;
  std::uint64_t bytes = 0;
};

Missing missing_models(const fs::path& models) {
  Missing missing;
  for (const auto& entry : models::manifest()) {
    if (models::is_model_installed(models, entry)) continue;
    ++missing.models;
    missing.bytes += entry.total_bytes;
  }
  return missing;
}

// What a download that moves no byte tells the clinician: what of the whole set is still missing
// (every screen speaks of the set, not the one model being fetched), why, and when it tries again.
std::string not_downloaded_yet(const Missing& missing, const std::string& why) {
  return std::to_string(missing.models) + " of " + std::to_string(models::manifest().size()) + " models (" +
         megabytes(missing.bytes) + " MB) " + (missing.models == 1 ? "is" : "are") + " not downloaded yet: " + why;
}

std::string retry_reason(const Missing& missing, const WorkspaceError& reason) {
  const bool offline = reason.message() == kConnectionFailed;
  return not_downloaded_yet(missing, offline ? "no connection to the model hub" : "the download was interrupted");
}

// The seconds until `at`, rounded up, as the notice that waits for it says them.
std::string trying_again(std::chrono::steady_clock::duration left) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::max(left, std::chrono::steady_clock::duration::zero()));
  return ". Trying again in " + std::to_string(seconds.count()) + " s.";
}

bool still_running(workflow::jobs::JobManager& jobs, const std::optional<workflow::jobs::JobHandle>& job) {
  if (!job) return false;
  const auto record = jobs.get(job->id());
  return record &&
         (record->status == workflow::jobs::JobStatus::Queued || record->status == workflow::jobs::JobStatus::Running);
}

std::size_t manifest_index(const models::ModelManifest& entry) {
  const auto all = models::manifest();
  return static_cast<std::size_t>(&entry - all.data());
}

// Without a download client installed models still get prepared; a missing one fails the run.
class UnavailableDownloader final : public models::ModelDownloader {
 public:
  models::DownloadResult download(const fs::path&, const models::ModelManifest&, std::stop_token,
                                  const std::function<void(std::uint64_t)>&) override {
    return std::unexpected(
        models::DownloadError::fatal(WorkspaceError::model_unavailable(models::kDownloaderUnavailable)));
  }
};

struct CapabilityCheck {
  engine::ModelCapability capability;
  models::receipts::CapabilityPreparation preparation;
  bool ready = false;
};

struct Profile {
  engine::ModelCapability capability;
  models::receipts::CapabilityPreparation preparation;
  std::vector<const models::ModelManifest*> downloads;
};

Status provision_model(engine::ModelCoordinator& coordinator, models::ModelDownloader& downloader,
                       const models::ModelManifest& entry, DownloadProgress& progress, std::stop_token work) {
  auto& state = coordinator.state();
  const auto models = state.models_folder();
  auto installed =
      TRY(core::tasks::blocking([&]() -> Result<bool> { return models::is_model_installed(models, entry); }));
  if (installed) return {};
  const auto paused = [] { return Status(std::unexpected(WorkspaceError::cancelled(engine::kSetupPaused))); };
  if (work.stop_requested()) return paused();
  if (!entry.pinned()) return std::unexpected(WorkspaceError::model_unavailable(models::unpinned_refusal(entry)));
  const std::size_t index = manifest_index(entry);
  auto present =
      TRY(core::tasks::blocking([&]() -> Result<std::uint64_t> { return models::model_bytes_on_disk(models, entry); }));
  progress.report(index, present);
  // Begun only now: its first attempt's words are the page's first news of a download that starts again.
  auto job = state.begin_job(workflow::jobs::JobKind::model_download());

  const auto on_bytes = [&](std::uint64_t bytes) {
    progress.report(index, bytes);
    publish_provisioning_progress(coordinator, progress);
  };
  const auto& delays = state.download_retry_delays;
  for (std::size_t attempt = 0;; ++attempt) {
    progress.attempt_started(index);
    publish_provisioning_progress(coordinator, progress);
    auto ended = downloader.download(models, entry, work, on_bytes);
    progress.attempt_ended(index);
    if (ended) return {};
    if (ended.error().kind == models::DownloadError::Kind::Cancelled) return paused();
    if (ended.error().kind == models::DownloadError::Kind::Fatal) return std::unexpected(ended.error().error);
    // The attempt's own reason only matters between attempts; the last one ends with the connection sentence.
    if (attempt >= delays.size()) return std::unexpected(WorkspaceError::model_unavailable(kDownloadsFailed));
    const auto delay = delays[attempt];
    const auto missing = TRY(core::tasks::blocking([&]() -> Result<Missing> { return missing_models(models); }));
    progress.set_retry_notice(index, retry_reason(missing, ended.error().error), state.clock() + delay);
    publish_provisioning_progress(coordinator, progress);
    if (state.retry_wait(delay, work)) return paused();
  }
}

// What the pipeline hears from the downloads and the preparation it runs.
struct PipelineEvent {
  bool preparation = false;
  std::size_t profile = 0;
  Status result;
};

struct PipelineEvents {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<PipelineEvent> events;

  void post(PipelineEvent event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
};

// The outcome of the pipeline: none, cancelled, or the first error.
struct Recorded {
  bool cancelled = false;
  std::optional<WorkspaceError> error;
  bool any() const { return cancelled || error.has_value(); }
};

Recorded run_pipeline(const std::shared_ptr<engine::ModelCoordinator>& coordinator, models::ModelDownloader& downloader,
                      std::vector<Profile>& profiles, DownloadProgress& progress, const std::stop_token& run) {
  auto& state = coordinator->state();
  engine::ChildStopSource work(run);
  std::deque<std::pair<std::size_t, const models::ModelManifest*>> downloads;
  std::vector<std::size_t> pending(profiles.size(), 0);
  for (std::size_t p = 0; p < profiles.size(); ++p) {
    for (const auto* entry : profiles[p].downloads) downloads.emplace_back(p, entry);
    pending[p] = profiles[p].downloads.size();
  }
  std::deque<std::size_t> preparations;
  for (std::size_t p = 0; p < profiles.size(); ++p) preparations.push_back(p);

  auto events = std::make_shared<PipelineEvents>();
  std::vector<engine::TaskHandle> tasks;
  std::optional<std::size_t> preparing;
  std::size_t in_flight = 0;
  Recorded recorded;
  std::optional<std::pair<bool, std::size_t>> last_key;
  const auto record_error = [&](const WorkspaceError& error) {
    if (!recorded.any()) recorded.error = error;
    work.request_stop();
  };

  struct Wake {
    std::shared_ptr<PipelineEvents> events;
    void operator()() noexcept {
      { std::lock_guard lock(events->mutex); }
      events->changed.notify_all();
    }
  };
  std::stop_callback<Wake> wake_on_cancel(run, Wake{events});

  while (true) {
    if (!recorded.any()) {
      if (!preparing && !preparations.empty() && pending[preparations.front()] == 0) {
        const std::size_t p = preparations.front();
        preparing = p;
        tasks.push_back(engine::TaskHandle::spawn([coordinator, events, p, &profiles, token = work.token()] {
          auto result = engine::prepare_profile(coordinator, profiles[p].capability, profiles[p].preparation, token);
          events->post({true, p, std::move(result)});
        }));
      }
      while (in_flight < kDownloadsInFlight && !downloads.empty()) {
        auto [p, entry] = downloads.front();
        downloads.pop_front();
        ++in_flight;
        tasks.push_back(
            engine::TaskHandle::spawn([coordinator, events, p, entry, &downloader, &progress, token = work.token()] {
              auto result = provision_model(*coordinator, downloader, *entry, progress, token);
              events->post({false, p, std::move(result)});
            }));
      }
    }
    std::optional<std::size_t> shown = preparing;
    if (!shown && !preparations.empty()) shown = preparations.front();
    if (shown) {
      const std::pair key{preparing.has_value(), *shown};
      if (key != last_key) {
        last_key = key;
        state.set_provisioning_capability(profiles[*shown].capability);
        progress.set_preparing(key.first);
        publish_provisioning_progress(*coordinator, progress);
      }
    }
    if (!preparing && in_flight == 0 && (recorded.any() || preparations.empty())) break;

    std::deque<PipelineEvent> arrived;
    {
      std::unique_lock lock(events->mutex);
      events->changed.wait(lock,
                           [&] { return !events->events.empty() || (run.stop_requested() && !recorded.cancelled); });
      arrived.swap(events->events);
    }
    if (run.stop_requested() && !recorded.cancelled) {
      recorded.cancelled = true;
      recorded.error.reset();
      work.request_stop();
    }
    for (auto& event : arrived) {
      if (event.preparation) {
        preparing.reset();
        if (!preparations.empty()) preparations.pop_front();
      } else {
        --in_flight;
        --pending[event.profile];
      }
      if (!event.result) record_error(event.result.error());
    }
    if (run.stop_requested() && !recorded.any()) recorded.cancelled = true;
  }
  for (auto& task : tasks) task.join();
  return recorded;
}

// The models of the table not installed yet, and their size.
// The pause before the run that follows `failed_runs` failed ones; the last pause repeats.
std::chrono::milliseconds pause_after(const engine::ModelCoordinatorState& state, std::size_t failed_runs) {
  const auto& delays = state.run_retry_delays;
  if (delays.empty() || failed_runs == 0) return std::chrono::milliseconds(0);
  return delays[std::min(failed_runs, delays.size()) - 1];
}

// What a failed run's jobs say: why; after downloads that ran out of tries, whose next run comes by
// itself, the same waiting notice as between two attempts (what is still missing, that there is no
// connection and when it tries again): a retry that is coming is no failure to the clinician.
std::string failed_sentence(const std::string& reason, const std::optional<Missing>& missing,
                            std::chrono::milliseconds pause) {
  if (reason.empty()) return kSetupDidNotFinish;
  if (!missing || missing->models == 0) return reason;
  return not_downloaded_yet(*missing, "no connection to the model hub") + trying_again(pause);
}

// Under the provisioning lock: starts the wait that starts the next run once its pause is over,
// unless one waits already.
void arm_retry(const std::shared_ptr<engine::ModelCoordinator>& coordinator, engine::Provisioning& p) {
  if (!p.next_run || (p.retry_timer && !p.retry_timer->stop_requested())) return;
  auto& state = coordinator->state();
  const auto left = std::max(*p.next_run - state.clock(), std::chrono::steady_clock::duration::zero());
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(left);
  auto timer = std::make_shared<engine::ChildStopSource>(state.lifetime_token());
  p.retry_timer = timer;
  engine::TaskHandle::spawn([coordinator, timer, delay] {
    auto& state = coordinator->state();
    const bool stopped = state.run_wait(delay, timer->token());
    state.with_provisioning([&](engine::Provisioning& slot) {
      if (slot.retry_timer == timer) slot.retry_timer.reset();
    });
    if (!stopped) ensure_provisioned(coordinator);
  });
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

platform::log::Token outcome_name(engine::ProvisionOutcome outcome) {
  switch (outcome) {
    case engine::ProvisionOutcome::Paused:
      return "paused";
    case engine::ProvisionOutcome::Failed:
      return "failed";
    case engine::ProvisionOutcome::Ready:
      return "ready";
  }
  return "unknown";
}

// `reason` is the failed run's message; `missing` is set when its downloads ran out of tries,
// which a later run may mend by itself.
void finish_provision(const std::shared_ptr<engine::ModelCoordinator>& coordinator, engine::ProvisionOutcome outcome,
                      const std::string& reason, const std::optional<Missing>& missing) {
  auto& state = coordinator->state();
  auto& jobs = state.jobs();
  state.with_provisioning([&](engine::Provisioning& p) {
    if (outcome == engine::ProvisionOutcome::Ready) {
      state.set_provisioning_capability(std::nullopt);
      state.set_state(domain::speech::ModelReady{});
      p.failed_runs = 0;
      p.next_run.reset();
    } else if (outcome == engine::ProvisionOutcome::Failed) {
      // Without a connection every run fails alike: the next waits, longer each time, so an
      // offline computer does not go round its retries without end.
      std::chrono::milliseconds pause(0);
      if (missing) {
        pause = pause_after(state, ++p.failed_runs);
        p.next_run = state.clock() + pause;
      } else {
        p.next_run.reset();
      }
      const std::string error = failed_sentence(reason, missing, pause);
      for (auto* job : {&p.download_job, &p.preparation_job}) {
        if (still_running(jobs, *job))
          (*job)->finish_with(workflow::jobs::JobStatus::Failed, kSetupDidNotFinish, error);
      }
    } else {
      for (auto* job : {&p.download_job, &p.preparation_job}) {
        if (still_running(jobs, *job)) {
          (*job)->finish_with(workflow::jobs::JobStatus::Paused, engine::kSetupPaused, std::nullopt);
        }
      }
    }
    p.run.reset();
    if (outcome == engine::ProvisionOutcome::Failed) arm_retry(coordinator, p);
  });
  state.events().mark_model_changed();
}

engine::ProvisionOutcome provision(const std::shared_ptr<engine::ModelCoordinator>& coordinator, std::stop_token run) {
  auto& state = coordinator->state();
  const auto started = std::chrono::steady_clock::now();
  const auto models = state.models_folder();
  std::vector<CapabilityCheck> checks;
  for (const auto capability : kRunOrder) {
    auto checked = core::tasks::blocking([&]() -> Result<CapabilityCheck> {
      auto preparation = TRY(engine::current_preparation(*coordinator, capability));
      for (const auto& entry : models::manifest()) {
        if (entry.serves(capability) && !models::is_model_installed(models, entry)) {
          return CapabilityCheck{capability, preparation, false};
        }
      }
      // A speech receipt whose cache needs repair still counts: the background check repairs it.
      bool prepared = preparation.is_prepared(models);
      if (const auto* speech = std::get_if<models::receipts::PreparationInputs>(&preparation.inputs())) {
        prepared = prepared || speech->profile_matches(models);
      }
      return CapabilityCheck{capability, preparation, prepared};
    });
    if (!checked) return state.fail_state(checked.error().message());
    if (checked->ready) state.mark_ready(capability);
    checks.push_back(std::move(*checked));
  }
  if (auto created = core::tasks::blocking([&] { return vault::ensure_private_dir(models); }); !created) {
    return state.fail_state(created.error().message());
  }
  auto downloader = state.downloader_factory
                        ? state.downloader_factory()
                        : Result<std::shared_ptr<models::ModelDownloader>>(std::make_shared<UnavailableDownloader>());
  if (!downloader) return state.fail_state(downloader.error().message());

  auto parts =
      core::tasks::blocking([&]() -> Result<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> {
        models::prune_superseded(models);
        std::vector<std::uint64_t> expected;
        std::vector<std::uint64_t> present;
        for (const auto& entry : models::manifest()) {
          expected.push_back(entry.total_bytes);
          present.push_back(models::model_bytes_on_disk(models, entry));
        }
        return std::pair{std::move(expected), std::move(present)};
      });
  if (!parts) return state.fail_state(parts.error().message());
  DownloadProgress progress(std::move(parts->first), std::move(parts->second));

  if (const std::uint64_t remaining = progress.remaining(); remaining > 0) {
    auto available =
        core::tasks::blocking([&]() -> Result<std::optional<std::uint64_t>> { return state.free_disk_bytes(models); });
    if (!available) return state.fail_state(available.error().message());
    const std::uint64_t needed = remaining > std::numeric_limits<std::uint64_t>::max() - kSpareBytes
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : remaining + kSpareBytes;
    if (*available && **available < needed) {
      const std::uint64_t shortfall = needed - **available;
      const std::uint64_t gigabytes = std::max<std::uint64_t>(1, (shortfall + 999'999'999) / 1'000'000'000);
      // A refusal before any job exists: only the log says why a run ended this early.
      platform::log::info("models: setup_run=no_room free_mb={} needed_mb={}", **available >> 20, needed >> 20);
      return state.fail_state("Free up about " + std::to_string(gigabytes) + " GB to download the on-device models.");
    }
  }

  // A model serving several capabilities downloads once, for the first of them in run order;
  // the later ones wait for it because preparations run in queue order.
  std::vector<Profile> profiles;
  std::vector<const models::ModelManifest*> assigned;
  for (auto& check : checks) {
    if (check.ready) continue;
    Profile profile{check.capability, check.preparation, {}};
    for (const auto& entry : models::manifest()) {
      if (!entry.serves(check.capability) || std::ranges::find(assigned, &entry) != assigned.end()) continue;
      assigned.push_back(&entry);
      profile.downloads.push_back(&entry);
    }
    profiles.push_back(std::move(profile));
  }

  // A build whose table still lacks a pin refuses at once, before any byte is fetched.
  for (const auto& profile : profiles) {
    for (const auto* entry : profile.downloads) {
      if (!entry->pinned() && !models::is_model_installed(models, *entry)) {
        return state.fail_state(models::unpinned_refusal(*entry));
      }
    }
  }

  platform::log::info("models: setup_run=checked ms={}", elapsed_ms(started));
  const Recorded recorded = run_pipeline(coordinator, **downloader, profiles, progress, run);
  if (recorded.cancelled) {
    state.set_state(domain::speech::ModelPaused{progress.downloaded(), models::pack_total_bytes()});
    return engine::ProvisionOutcome::Paused;
  }
  if (recorded.error) return state.fail_state(recorded.error->message());
  state.with_provisioning([](engine::Provisioning& p) {
    if (p.preparation_job) p.preparation_job->complete("On-device models are ready.");
  });
  return engine::ProvisionOutcome::Ready;
}

}  // namespace

DownloadProgress::DownloadProgress(std::vector<std::uint64_t> expected, std::vector<std::uint64_t> present)
    : expected_(std::move(expected)), present_(std::move(present)), attempts_(expected_.size()) {
  for (std::size_t i = 0; i < present_.size() && i < expected_.size(); ++i) {
    present_[i] = std::min(present_[i], expected_[i]);
  }
}

void DownloadProgress::report(std::size_t model, std::uint64_t present) {
  std::lock_guard lock(mutex_);
  if (model >= present_.size()) return;
  present_[model] = std::min(present, expected_[model]);
  auto& attempt = attempts_[model];
  if (attempt.running && present_[model] > attempt.started_at) attempt.moved = true;
}

void DownloadProgress::attempt_started(std::size_t model) {
  std::lock_guard lock(mutex_);
  if (model < attempts_.size()) attempts_[model] = Attempt{true, present_[model], false, std::nullopt};
}

void DownloadProgress::attempt_ended(std::size_t model) {
  std::lock_guard lock(mutex_);
  if (model < attempts_.size()) attempts_[model].running = attempts_[model].moved = false;
}

void DownloadProgress::set_retry_notice(std::size_t model, std::string why, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (model >= attempts_.size()) return;
  attempts_[model].retry_notice = std::move(why);
  attempts_[model].retry_at = at;
}

void DownloadProgress::set_preparing(bool preparing) {
  std::lock_guard lock(mutex_);
  preparing_ = preparing;
}

std::uint64_t DownloadProgress::remaining() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < expected_.size(); ++i) total += expected_[i] - present_[i];
  return total;
}

std::uint64_t DownloadProgress::downloaded() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (auto bytes : present_) total += bytes;
  return total;
}

void publish_provisioning_progress(engine::ModelCoordinator& coordinator, DownloadProgress& progress) {
  auto& state = coordinator.state();
  std::lock_guard lock(progress.mutex_);
  std::uint64_t downloaded = 0;
  for (auto bytes : progress.present_) downloaded += bytes;
  const bool preparing = progress.preparing_;
  const auto job = state.with_provisioning([](engine::Provisioning& p) { return p.download_job; });
  if (still_running(state.jobs(), job)) {
    const std::uint64_t total = models::pack_total_bytes();
    const std::uint64_t shown = std::min(downloaded, total);
    const auto percent = static_cast<std::uint8_t>(shown * 100 / total);
    // In the unit and rounding of every other size shown ("1,200 MB of 4,854 MB"); the bytes done
    // never read as the whole before the last byte is there.
    const std::string total_mb = megabytes(total);
    std::string done_mb = megabytes(shown);
    if (shown < total && done_mb == total_mb) done_mb = megabytes_below(shown);
    std::string detail = done_mb + " MB of " + total_mb + " MB";
    // While no byte moves, a model waiting for its next attempt gives its retry time; one only
    // connecting says so. Bytes moving anywhere are the whole set's progress.
    const auto& attempts = progress.attempts_;
    if (std::ranges::none_of(attempts, &DownloadProgress::Attempt::moved)) {
      // The model that tries again soonest; its seconds are those left now, so every publish
      // during the wait counts down to the same moment.
      auto waiting = attempts.end();
      for (auto a = attempts.begin(); a != attempts.end(); ++a) {
        if (a->retry_notice && (waiting == attempts.end() || a->retry_at < waiting->retry_at)) waiting = a;
      }
      if (waiting != attempts.end()) {
        detail = *waiting->retry_notice + trying_again(waiting->retry_at - state.clock());
      } else if (std::ranges::any_of(attempts, &DownloadProgress::Attempt::running)) {
        Missing missing;
        for (std::size_t i = 0; i < progress.expected_.size(); ++i) {
          if (progress.present_[i] >= progress.expected_[i]) continue;
          ++missing.models;
          missing.bytes += progress.expected_[i];
        }
        detail = not_downloaded_yet(missing, "waiting for a connection to the model hub.");
      }
    }
    auto handle = *job;
    handle.running(std::nullopt, percent, detail);
  }
  if (preparing) {
    state.set_state(domain::speech::ModelPreparing{});
  } else {
    state.set_state(domain::speech::ModelDownloading{downloaded, models::pack_total_bytes()});
  }
}

void ensure_provisioned(const std::shared_ptr<engine::ModelCoordinator>& coordinator) {
  auto& state = coordinator->state();
  if (state.lifetime_token().stop_requested()) return;
  const auto current = state.state();
  if (std::holds_alternative<domain::speech::ModelReady>(current)) {
    schedule_cache_check(coordinator);
    return;
  }
  if (std::holds_alternative<domain::speech::ModelUnsupported>(current)) return;
  state.with_provisioning([&](engine::Provisioning& p) {
    if (p.run) return;
    const auto again = state.state();
    if (std::holds_alternative<domain::speech::ModelReady>(again) ||
        std::holds_alternative<domain::speech::ModelUnsupported>(again)) {
      return;
    }
    // After downloads that ran out of tries the next run waits its pause; the wait starts it.
    if (std::holds_alternative<domain::speech::ModelFailed>(again) && p.next_run && state.clock() < *p.next_run) {
      arm_retry(coordinator, p);
      return;
    }
    p.next_run.reset();
    auto run = std::make_shared<engine::ChildStopSource>(state.lifetime_token());
    p.run = run;
    engine::TaskHandle::spawn([coordinator, run] {
      // The support log's record of when a run began and how long it took: a run that starts late
      // and one that stalls read alike on every screen.
      platform::log::info("models: setup_run=started");
      const auto started = std::chrono::steady_clock::now();
      const auto outcome = provision(coordinator, run->token());
      platform::log::info("models: setup_run=ended outcome={} ms={}", outcome_name(outcome), elapsed_ms(started));
      std::string reason;
      std::optional<Missing> missing;
      if (outcome == engine::ProvisionOutcome::Failed) {
        const auto ended = coordinator->state().state();
        if (const auto* failed = std::get_if<domain::speech::ModelFailed>(&ended)) {
          reason = failed->message;
        }
        if (reason == kDownloadsFailed) {
          const auto folder = coordinator->state().models_folder();
          if (auto counted = core::tasks::blocking([&]() -> Result<Missing> { return missing_models(folder); })) {
            missing = *counted;
          }
        }
      }
      finish_provision(coordinator, outcome, reason, missing);
      if (std::holds_alternative<domain::speech::ModelReady>(coordinator->state().state())) {
        schedule_cache_check(coordinator);
      }
    });
  });
}

void resume_preparation(const std::shared_ptr<engine::ModelCoordinator>& coordinator) {
  coordinator->state().clear_pause_and_throttle();
  // A retry asked for starts now, not when the pause after a failed run ends.
  coordinator->state().with_provisioning([](engine::Provisioning& p) {
    p.next_run.reset();
    if (p.retry_timer) p.retry_timer->request_stop();
  });
  ensure_provisioned(coordinator);
}

Result<SetupStatus> setup_status(engine::ModelCoordinator& coordinator) {
  auto& state = coordinator.state();
  SetupStatus out;
  out.status = state.status();
  out.capability = state.provisioning_capability();
  const auto models = state.models_folder();
  auto bytes = TRY(core::tasks::blocking([&]() -> Result<std::uint64_t> { return models::bytes_on_disk(models); }));
  out.bytes_on_disk = bytes;
  auto available = TRY(
      core::tasks::blocking([&]() -> Result<std::optional<std::uint64_t>> { return state.free_disk_bytes(models); }));
  out.available_bytes = available;
  return out;
}

}  // namespace talvorin::ondevice::provisioning
