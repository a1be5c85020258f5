/*
 * Drives an update from check to restart. A check parks the release it finds in pending_; an
 * install takes it out and, on a runtime thread, runs the backup, the download with both signature
 * checks, the wait for an idle app, the user's confirmation and the install. One atomic flag, held
 * as a Permit, admits one check, dismissal or install at a time. Progress goes through emit, which
 * stores the view for status() and broadcasts it. When the install thread fails, it puts the
 * release back in pending_ for another try and records in recovery_path_ whether recovery is
 * needed first.
 */
#include "services/update/update_service.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "core/tasks/runtime.hpp"
#include "domain/audit/audit.hpp"
#include "domain/errors/update_error.hpp"
#include "platform/log/log.hpp"
#include "services/update/pq_verify.hpp"
#include "services/update/release_verification.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/time_text.hpp"

namespace talvorin::services::update {
namespace {

using domain::update::UpdateState;
namespace pu = platform::updater;

std::string two(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Reads exactly count ASCII digits starting at at. Signs and spaces are refused, and after a false
// return out may hold part of a number. Callers here ask for 2 or 4 digits, which an int holds
// with room to spare.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string_view default_message(UpdateFailedStage stage) {
  switch (stage) {
    case UpdateFailedStage::Check:
      return "Talvorin could not check for updates. Try again later.";
    case UpdateFailedStage::Download:
      return "The update could not be downloaded. Check your connection and try again.";
    case UpdateFailedStage::Verify:
      return "The update could not be verified. Check for a new release and try again.";
    case UpdateFailedStage::Install:
      return "The update could not be installed. Close other copies of Talvorin and try again.";
    case UpdateFailedStage::Backup:
      return "The required backup could not finish. Check your backup settings and try again.";
  }
  // Reached only by a stage that has no case above.
  return "";
}

// Turns an updater failure into a message and the stage it is reported under. The caller's stage
// is kept except for two kinds: Signature becomes Verify and InstallNotRestored becomes Install.
// So verify_both can pass Download and a bad signature still ends as a Verify failure.
InstallFailure plugin_failure(UpdateFailedStage stage, const pu::UpdaterFailure& failure) {
  switch (failure.kind) {
    case pu::FailureKind::NotConfigured:
      return InstallFailure::of(stage, "The update service is not configured correctly. Contact support.");
    case pu::FailureKind::UnsupportedTarget:
      return InstallFailure::of(stage, "This release is not available for your device. Check for a new release later.");
    case pu::FailureKind::Network:
      return InstallFailure::of(stage,
                                "Talvorin could not reach the update service. Check your connection and try again.");
    case pu::FailureKind::Signature:
      return InstallFailure::of(UpdateFailedStage::Verify, std::string(default_message(UpdateFailedStage::Verify)));
    // Carries failure.detail along. install_owned copies it into recovery_path_, and while that
    // holds a value install_update refuses to start.
    case pu::FailureKind::InstallNotRestored:
      return {UpdateFailedStage::Install,
              "The previous app needs recovery. Contact support before trying another update.", failure.detail};
    case pu::FailureKind::Damaged:
      return InstallFailure::of(stage, std::string(domain::message(domain::UpdateError::Damaged)));
    case pu::FailureKind::Stalled:
      return InstallFailure::of(stage, std::string(domain::message(domain::UpdateError::DownloadStalled)));
    case pu::FailureKind::TimedOut:
      return InstallFailure::of(stage, std::string(domain::message(domain::UpdateError::CheckTimedOut)));
    // The flag, not the message, is what makes install_owned end in the idle view instead of a
    // failed one.
    case pu::FailureKind::Cancelled: {
      auto cancelled = InstallFailure::of(stage, "The update download was cancelled.");
      cancelled.cancelled = true;
      return cancelled;
    }
    case pu::FailureKind::Other:
      break;
  }
  return InstallFailure::of(stage, std::string(default_message(stage)));
}

// Recording, dictation and enrollment are tested first, so with a recording and a job both active
// the reason given is Recording. No reason means the app may restart as far as this snapshot
// tells.
std::optional<UpdateWaitReason> restart_guard(const GuardSnapshot& snapshot) {
  if (snapshot.recording || snapshot.dictation || snapshot.enrollment) return UpdateWaitReason::Recording;
  if (snapshot.workspace_runs || snapshot.jobs_active) return UpdateWaitReason::Job;
  return std::nullopt;
}

std::optional<std::string> render_release_date(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The size test has to come before text[4] and the later single-character reads, which have no
  // bounds check of their own; digits does its own.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through because RFC 3339 allows it for a leap second.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') fraction += text[at++];
    // A dot must be followed by 1 to 9 digits, so "09.Z" is refused.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // A time without a fraction still prints one: 09 becomes 09.0. The trimming above stops at one
  // character, so "000" also ends as "0".
  if (fraction.empty()) fraction = "0";
  std::string offset;
  // The offset has to be all that is left, so trailing text is refused. "+05:30" has the required
  // 6 characters and becomes "+05:30:00".
  const auto rest = text.substr(at);
  int oh = 0, om = 0;
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2, oh) && rest[3] == ':' &&
             digits(rest, 4, 2, om) && oh <= 23 && om <= 59) {
    offset = std::string(1, rest[0]) + two(oh) + ":" + two(om) + ":00";
  } else {
    return std::nullopt;
  }
  return std::string(text.substr(0, 10)) + " " + std::to_string(hour) + ":" + two(minute) + ":" + two(second) + "." +
         fraction + " " + offset;
}

// Gives the current UTC time in RFC 3339 form, as the date of a release that names none. Seconds
// and fraction are split from one clock reading, so they belong to the same instant.
std::string now_rfc3339_offset() {
  const auto now = std::chrono::system_clock::now();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(nanos / 1'000'000'000);
  long fraction = static_cast<long>(nanos % 1'000'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(head);
  if (fraction != 0) {
    char digits9[16];
    // Padding to nine digits keeps the place value: 5,000,000 ns is written 005000000 and then
    // shortened to 005, which is 5 ms.
    std::snprintf(digits9, sizeof digits9, "%09ld", fraction);
    std::string text(digits9);
    // As few of 3, 6 or 9 digits as keep the value.
    if (text.ends_with("000000"))
      text.resize(3);
    else if (text.ends_with("000"))
      text.resize(6);
    out += "." + text;
  }
  return out + "+00:00";
}

// install_update calls shared_from_this, which needs an object already owned by a shared_ptr, so a
// service that installs has to be made this way.
std::shared_ptr<UpdateService> UpdateService::create(Parts parts) {
  return std::make_shared<UpdateService>(std::move(parts));
}

UpdateService::UpdateService(Parts parts)
    : parts_(std::move(parts)), confirmation_(std::make_shared<InstallConfirmation>()) {}

UpdateView UpdateService::status() const {
  core::base::MutexLock lock(view_mutex_);
  return view_;
}

// The lock covers only the stored copy. It is released before broadcast runs, so a receiver that
// calls status() does not block on view_mutex_.
void UpdateService::emit(const UpdateView& view) {
  {
    core::base::MutexLock lock(view_mutex_);
    view_ = view;
  }
  if (parts_.broadcast) parts_.broadcast(view.to_json());
}

// The exchange succeeds for one caller at a time; the others get nullopt at once and do not wait.
// The flag stays set for as long as the returned Permit is held.
std::optional<UpdateService::Permit> UpdateService::try_operation() {
  bool expected = false;
  if (!operation_.compare_exchange_strong(expected, true)) return std::nullopt;
  return Permit(&operation_);
}

// Returns false without touching the disk when there are no settings or another operation holds
// the flag. Holding the permit keeps an install from starting while the remains are removed.
Result<bool> UpdateService::clear_unfinished_install() {
  if (!parts_.settings) return false;
  auto permit = try_operation();
  if (!permit) return false;
  return pu::remove_unfinished_install(parts_.settings->install_root);
}

Status UpdateService::dismiss_update() {
  auto permit = try_operation();
  if (!permit) {
    // While the bundle downloads, hiding the update cancels the download.
    core::base::MutexLock lock(download_mutex_);
    // download() sets this source and clears it on leaving, so in the other phases of a running
    // operation a dismissal is refused as InProgress.
    if (!download_cancel_) return domain::fail(domain::UpdateError::InProgress);
    download_cancel_->request_stop();
    return {};
  }
  // Only the view is reset. pending_ keeps its release, so a later install_update can still take
  // it.
  emit(UpdateView::idle());
  return {};
}

// Starts an install and returns; success means that the thread was started or a confirmation was
// shown again, not that the update is installed. The outcome arrives later through emit.
Status UpdateService::install_update() {
  {
    core::base::MutexLock lock(recovery_mutex_);
    if (recovery_path_) return domain::fail(domain::UpdateError::NeedsRecovery);
  }
  // Asked before try_operation because an install waiting for its answer already holds the permit,
  // and the call would otherwise end as InProgress. A true result means the request has been dealt
  // with and nothing new is started.
  auto retried = confirmation_->retry_install([this](const std::string& nonce) { return show_confirmation(nonce); });
  if (!retried) return std::unexpected(retried.error());
  if (*retried) return {};
  auto permit = try_operation();
  if (!permit) return domain::fail(domain::UpdateError::InProgress);
  std::optional<pu::Release> release;
  {
    core::base::MutexLock lock(pending_mutex_);
    // Taking the release out means a second call cannot install the same one. install_owned puts
    // it back if the install fails.
    release = std::exchange(pending_, std::nullopt);
  }
  if (!release) return domain::fail(domain::UpdateError::NothingToInstall);
  // self keeps the service alive while the thread runs, and the permit moves in with it, so the
  // flag stays held after this method has returned.
  const bool started = core::tasks::runtime().spawn_thread([self = shared_from_this(), release = std::move(*release),
                                                            permit = std::move(*permit)](std::stop_token stop) mutable {
    self->install_owned(std::move(release), std::move(permit), stop);
  });
  if (!started) return domain::fail(domain::UpdateError::TaskStopped);
  return {};
}

// Looks for a release and returns the resulting view. A background check keeps quiet: it shows no
// Checking state and no failure, and finding nothing gives the idle view where a user's check
// gives up to date. If another operation is running, the current view comes back unchanged.
UpdateView UpdateService::check_for_update(bool user_initiated) {
  auto permit = try_operation();
  if (!permit) return status();
  const auto current = status();
  // Any other state, such as an offer already on show, is left as it is, so a periodic check does
  // not replace it.
  if (current.state != UpdateState::Idle && current.state != UpdateState::Failed &&
      current.state != UpdateState::UpToDate)
    return current;
  if (!parts_.settings) {
    // A build without a release host asks nobody.
    if (!user_initiated) return current;
    const auto view =
        UpdateView::failed(UpdateFailedStage::Check, std::string(domain::message(domain::UpdateError::NotSetUp)));
    emit(view);
    return view;
  }
  if (user_initiated) emit(UpdateView::of(UpdateState::Checking));
  // A failure in a background check returns the view from before the check and emits nothing.
  const auto fail_with = [&](const InstallFailure& failure) {
    if (!user_initiated) return current;
    const auto view = UpdateView::failed(failure.stage, failure.message);
    emit(view);
    return view;
  };
  auto updater = pu::Updater::build(*parts_.settings);
  if (!updater) return fail_with(plugin_failure(UpdateFailedStage::Check, updater.error()));
  // The whole request is bounded by the deadline; a check cut off there, in whichever phase, is
  // told apart by the updater's failure kind, not by a clock read here.
  auto found = updater->check(parts_.check_deadline);
  if (!found) return fail_with(plugin_failure(UpdateFailedStage::Check, found.error()));
  if (!*found) {
    const auto view = user_initiated ? UpdateView::up_to_date(vault::now_unix_ms()) : UpdateView::idle();
    emit(view);
    return view;
  }
  auto& release = **found;
  std::string date;
  // A date that is present but malformed fails the check, while a missing date is replaced by the
  // current time.
  if (release.pub_date) {
    auto rendered = render_release_date(*release.pub_date);
    if (!rendered)
      return fail_with(
          InstallFailure::of(UpdateFailedStage::Check, std::string(default_message(UpdateFailedStage::Check))));
    date = std::move(*rendered);
  } else {
    date = now_rfc3339_offset();
  }
  std::string notes = release.notes.value_or("");
  // The first 2,000 characters, never splitting one.
  std::size_t characters = 0, cut = 0;
  // Steps from one UTF-8 lead byte to the next: below 0x80 is 1 byte, 110xxxxx 2, 1110xxxx 3 and
  // the rest 4. With 2,500 three-byte characters, cut stops at 6,000. A cut-off last character can
  // push cut past the end, and then nothing is resized.
  while (cut < notes.size() && characters < 2000) {
    const auto c = static_cast<unsigned char>(notes[cut]);
    cut += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++characters;
  }
  if (cut < notes.size()) notes.resize(cut);
  const auto view = UpdateView::available(release.version, std::move(notes), std::move(date), std::nullopt);
  {
    core::base::MutexLock lock(pending_mutex_);
    // The view is built earlier because this move empties release. Storing comes before emit, so
    // the offer is not announced ahead of the release it refers to.
    pending_ = std::move(release);
  }
  emit(view);
  return view;
}

// A missing ask_main counts the same as one that returns false: with nobody asked, no answer could
// come, so the caller gets an error and does not wait.
Status UpdateService::show_confirmation(const std::string& nonce) {
  domain::update::UpdateInstallConfirmation payload{nonce};
  if (!parts_.ask_main || !parts_.ask_main(payload.to_json()))
    return domain::fail(domain::UpdateError::ConfirmationNotShown);
  return {};
}

// The vault is looked up before the answer is passed on, so when it is gone the answer is not used
// up. Playback is cleared only after an accepted answer to proceed.
Status UpdateService::acknowledge_install(const std::string& nonce, bool proceed) {
  auto vault = parts_.vault.lock();
  if (!vault) return domain::fail(domain::UpdateError::SafetyCheckUnavailable);
  TRY_VOID(confirmation_->acknowledge(nonce, proceed));
  if (proceed) vault->clear_playback();
  return {};
}

// The two results are read together: an error in error means the guard gave no snapshot, and only
// with error clear does nullopt mean nothing is in the way. A missing guard therefore stops the
// update and is not taken for an idle app.
std::optional<UpdateWaitReason> UpdateService::check_guard_or(Status& error) const {
  error = {};
  auto snapshot = parts_.guard ? parts_.guard() : std::nullopt;
  if (!snapshot) {
    error = domain::fail(domain::UpdateError::SafetyCheckUnavailable);
    return std::nullopt;
  }
  return restart_guard(*snapshot);
}

// Waits one poll interval. The condition is constantly false, so a spurious wake does not shorten
// the wait; only the timeout or a stop request ends it. Returns false when stop was requested.
bool UpdateService::pause(std::stop_token stop) const {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, parts_.poll, [] { return false; });
  return !stop.stop_requested();
}

// Runs the backup that has to precede an update, if one is due. The inner block gives up the vault
// access before the backup starts. A nullopt in due means none is needed, and success is returned
// without a Waiting view.
Status UpdateService::prepare_backup(std::stop_token stop) {
  auto vault = parts_.vault.lock();
  if (!vault) return domain::fail(domain::UpdateError::SafetyCheckUnavailable);
  std::optional<backup::RecoveryContext> due;
  {
    auto access = TRY(vault->try_access());
    if (!parts_.bind_backup) return domain::fail(domain::UpdateError::SafetyCheckUnavailable);
    due = TRY(backup::backup_before_update(*vault, parts_.bind_backup));
  }
  if (!due) return {};
  emit(UpdateView::waiting(UpdateWaitReason::Backup));
  auto backups = parts_.backups.lock();
  if (!backups) return domain::fail(domain::UpdateError::SafetyCheckUnavailable);
  (void)stop;
  return backups->start_verified_for_update(*due);
}

// Gets the user's consent to restart. Each pass repeats the backup step and the guard check,
// because a user who chose to keep working may have changed things since. It returns the prepared
// confirmation, which guarded_install must still commit, or the failure that ended the wait.
std::expected<PreparedInstall, InstallFailure> UpdateService::prepare_installation(std::stop_token stop) {
  const auto stopped = [] {
    return InstallFailure::of(UpdateFailedStage::Install,
                              std::string(domain::message(domain::UpdateError::TaskStopped)));
  };
  for (;;) {
    if (parts_.vault.expired())
      return std::unexpected(InstallFailure::of(
          UpdateFailedStage::Backup, std::string(domain::message(domain::UpdateError::SafetyCheckUnavailable))));
    if (auto backed = prepare_backup(stop); !backed)
      return std::unexpected(InstallFailure::of(UpdateFailedStage::Backup, backed.error()));
    for (;;) {
      Status error;
      const auto reason = check_guard_or(error);
      // error is a Status, so !error is the failing case: the guard could not be read.
      if (!error) return std::unexpected(InstallFailure::of(UpdateFailedStage::Install, error.error()));
      if (!reason) break;
      emit(UpdateView::waiting(*reason));
      if (!pause(stop)) return std::unexpected(stopped());
    }
    auto begun = confirmation_->begin();
    if (!begun) return std::unexpected(InstallFailure::of(UpdateFailedStage::Install, begun.error()));
    emit(UpdateView::waiting(UpdateWaitReason::Unsaved));
    if (auto shown = show_confirmation(begun->prepared.nonce()); !shown)
      return std::unexpected(InstallFailure::of(UpdateFailedStage::Install, shown.error()));
    // A steady clock keeps a change of the system time from stretching or cutting the time left to
    // answer.
    const auto deadline = std::chrono::steady_clock::now() + parts_.answer_deadline;
    const auto answer = InstallConfirmation::wait_answer(begun->answer, deadline, stop);
    if (answer == Answer::Proceed) return std::move(begun->prepared);
    // The prepared confirmation is dropped before the wait, and the wait lasts until the user
    // resumes or stop is requested. The loop then starts over with the backup step.
    if (answer == Answer::KeepWorking) {
      { auto dropped = std::move(begun->prepared); }
      confirmation_->wait_for_resume([this] { emit(UpdateView::waiting(UpdateWaitReason::Unsaved)); }, stop);
      if (stop.stop_requested()) return std::unexpected(stopped());
      continue;
    }
    // What remains is an end without an answer to act on, such as the deadline passing. The
    // receiver is closed first, then the install fails and can be started again.
    InstallConfirmation::close_receiver(begun->answer);
    return std::unexpected(InstallFailure::of(
        UpdateFailedStage::Install, "Update preparation was not confirmed. Keep working, or try the update again."));
  }
}

// Fetches the bundle, then its signature file, and returns the bundle only after both signatures
// hold. The caller then owns the file on disk; on a failure after the download it is removed here.
std::expected<pu::BundleFile, InstallFailure> UpdateService::download(const pu::Updater& updater,
                                                                      const pu::Release& release) {
  const pq_verify::ReleaseOrigin origin{updater.host(), updater.port()};
  // The bundle must come from the release host: the address is checked before any byte is fetched.
  if (auto address = pq_verify::sidecar_url(release.url, release.version, release.target, origin); !address)
    return std::unexpected(address.error());
  // Copies of a stop_source share one state, so a stop requested through download_cancel_ reaches
  // the token given to the updater.
  std::stop_source cancel;
  {
    core::base::MutexLock lock(download_mutex_);
    download_cancel_ = cancel;
  }
  struct Forget {
    UpdateService& service;
    // Runs on every return path, so dismiss_update does not find a source left over from an
    // earlier download.
    ~Forget() {
      core::base::MutexLock lock(service.download_mutex_);
      service.download_cancel_.reset();
    }
  } forget{*this};
  emit(UpdateView::downloading(0, std::nullopt));
  std::uint64_t done = 0;
  auto bundle = updater.download(
      release,
      [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        // Adds without wrapping: with 5 left below the maximum, a chunk of 10 sets done to
        // UINT64_MAX and not to 4.
        done = chunk > UINT64_MAX - done ? UINT64_MAX : done + chunk;
        emit(UpdateView::downloading(done, total));
      },
      [&] { emit(UpdateView::of(UpdateState::Verifying)); }, cancel.get_token());
  if (!bundle) return std::unexpected(plugin_failure(UpdateFailedStage::Download, bundle.error()));
  // Removed on every failure from here; the install removes it itself.
  struct RemoveFile {
    // A reference into bundle, which is declared earlier and therefore outlives this guard.
    const std::filesystem::path& path;
    bool keep = false;
    ~RemoveFile() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove_file{bundle->path};
  const auto signature_file = TRY(pq_verify::fetch_signature_file(origin, parts_.settings->trust_anchors_pem,
                                                                  release.url, release.version, release.target));
  TRY_VOID(verify_both(updater, release, parts_.release_public_key, *bundle, signature_file));
  // Set before the move below, so the destructor does not use a path that has been moved from.
  remove_file.keep = true;
  return std::move(*bundle);
}

// Writes the result to the activity log. A clock before the epoch or a failed write is only logged
// and does not change the outcome of the install.
void UpdateService::record_outcome(vault::Vault& vault, bool success) {
  const auto now = vault::now_unix_ms();
  bool recorded = false;
  if (now >= 0) {
    domain::audit::AuditEvent event;
    event.at = now;
    event.kind = success ? domain::audit::AuditEventKind::AppUpdated : domain::audit::AuditEventKind::UpdateFailed;
    recorded = vault::audit::activity_log::record_activity(vault, event).has_value();
  }
  if (!recorded) platform::log::error("Update activity could not be recorded.");
}

// Runs the install from backup to the replaced app. Waiting, consent and commit form a loop:
// whenever the app becomes busy or the user withdraws, consent is dropped and asked for again,
// while the downloaded bundle is kept. On success it returns the vault's write guard, still held.
std::expected<std::optional<vault::Vault::WriteGuard>, InstallFailure> UpdateService::guarded_install(
    const pu::Updater& updater, const pu::Release& release, std::stop_token stop) {
  const auto stopped = [] {
    return InstallFailure::of(UpdateFailedStage::Install,
                              std::string(domain::message(domain::UpdateError::TaskStopped)));
  };
  if (auto backed = prepare_backup(stop); !backed)
    return std::unexpected(InstallFailure::of(UpdateFailedStage::Backup, backed.error()));
  const auto bundle = TRY(download(updater, release));
  // The bundle file stays only for the install; every other end of this flow removes it.
  struct RemoveBundle {
    const std::filesystem::path& path;
    ~RemoveBundle() { ::unlink(path.c_str()); }
  } remove_bundle{bundle.path};
  for (;;) {
    // Idle wait.
    for (;;) {
      Status error;
      const auto reason = check_guard_or(error);
      if (!error) return std::unexpected(InstallFailure::of(UpdateFailedStage::Install, error.error()));
      if (!reason) break;
      emit(UpdateView::waiting(*reason));
      if (!pause(stop)) return std::unexpected(stopped());
    }
    // Consent is asked only after the download and an idle app, so the user's answer is followed
    // closely by the install.
    auto prepared = TRY(prepare_installation(stop));
    // Commit loop.
    bool restart_wait = false;
    for (;;) {
      // The user can withdraw while this loop waits for the vault, so it is tested at the top of
      // every pass.
      if (prepared.withdrawn()) {
        { auto dropped = std::move(prepared); }
        confirmation_->wait_for_resume([this] { emit(UpdateView::waiting(UpdateWaitReason::Unsaved)); }, stop);
        if (stop.stop_requested()) return std::unexpected(stopped());
        restart_wait = true;
        break;
      }
      Status error;
      auto reason = check_guard_or(error);
      if (!error) return std::unexpected(InstallFailure::of(UpdateFailedStage::Install, error.error()));
      // prepared is moved away here and in the other branches that break, so each must leave the
      // loop and get a new one. Only the wait for the vault uses continue and keeps the consent.
      if (reason) {
        { auto dropped = std::move(prepared); }
        emit(UpdateView::waiting(*reason));
        if (!pause(stop)) return std::unexpected(stopped());
        restart_wait = true;
        break;
      }
      auto vault = parts_.vault.lock();
      if (!vault)
        return std::unexpected(InstallFailure::of(
            UpdateFailedStage::Install, std::string(domain::message(domain::UpdateError::SafetyCheckUnavailable))));
      auto access = vault->try_update_access();
      if (!access) return std::unexpected(InstallFailure::of(UpdateFailedStage::Install, access.error()));
      // An empty access means the vault is not available yet: wait one poll interval and try again
      // with the same consent.
      if (!*access) {
        if (!pause(stop)) return std::unexpected(stopped());
        continue;
      }
      // Asked a second time with the access in hand, because a recording or job may have begun
      // between the first check and this point.
      reason = check_guard_or(error);
      if (!error) return std::unexpected(InstallFailure::of(UpdateFailedStage::Install, error.error()));
      if (reason) {
        // The access is given up before the wait, so the work being waited for is not held up by
        // it.
        access->reset();
        { auto dropped = std::move(prepared); }
        emit(UpdateView::waiting(*reason));
        if (!pause(stop)) return std::unexpected(stopped());
        restart_wait = true;
        break;
      }
      // The last point at which a withdrawal counts. A failed commit gives back the access and
      // waits for the user to resume; after a successful one the install goes ahead.
      if (!std::move(prepared).commit()) {
        access->reset();
        confirmation_->wait_for_resume([this] { emit(UpdateView::waiting(UpdateWaitReason::Unsaved)); }, stop);
        if (stop.stop_requested()) return std::unexpected(stopped());
        restart_wait = true;
        break;
      }
      emit(UpdateView::of(UpdateState::Installing));
      auto installed = updater.install(release, bundle, parts_.install_hook);
      // Failures are recorded too, and before the return below, while the vault access is still
      // held.
      record_outcome(*vault, installed.has_value());
      if (!installed) return std::unexpected(plugin_failure(UpdateFailedStage::Install, installed.error()));
      // Handing over the guard keeps the write access held without a gap until install_owned
      // passes it to restart.
      return std::move(*access);
    }
    if (!restart_wait) break;
  }
  return std::unexpected(stopped());
}

// Body of the install thread. The starting value of result is the failure reported when the
// settings or the vault are gone. On success the permit is still held while restart is called; on
// failure the shared state is put right before the view is sent.
void UpdateService::install_owned(pu::Release release, Permit permit, std::stop_token stop) {
  std::expected<std::optional<vault::Vault::WriteGuard>, InstallFailure> result = std::unexpected(InstallFailure::of(
      UpdateFailedStage::Install, std::string(domain::message(domain::UpdateError::SafetyCheckUnavailable))));
  if (parts_.settings && !parts_.vault.expired()) {
    if (auto updater = pu::Updater::build(*parts_.settings))
      result = guarded_install(*updater, release, stop);
    else
      result = std::unexpected(plugin_failure(UpdateFailedStage::Install, updater.error()));
  }
  if (result && *result) {
    emit(UpdateView::of(UpdateState::Restarting));
    if (parts_.restart) parts_.restart(std::move(**result));
    return;
  }
  // A result that succeeded but holds no guard cannot lead to a restart, so it is reported as a
  // stopped task.
  const auto failure = result ? InstallFailure::of(UpdateFailedStage::Install,
                                                   std::string(domain::message(domain::UpdateError::TaskStopped)))
                              : result.error();
  {
    core::base::MutexLock lock(pending_mutex_);
    pending_ = std::move(release);
  }
  {
    core::base::MutexLock lock(recovery_mutex_);
    // Assigned on every failure, so one without detail clears an earlier value and install_update
    // is open again.
    recovery_path_ = failure.detail;
  }
  // Free before the page hears of the failure, so a retry it starts at once is admitted.
  { auto released = std::move(permit); }
  // A download cancelled by hiding the update ends as a dismissal does; the release stays for
  // another install.
  emit(failure.cancelled ? UpdateView::idle() : UpdateView::failed(failure.stage, failure.message));
}

// The thread holds only a weak reference, so it does not keep the service alive between checks. It
// ends when stop is requested or the service is gone.
void UpdateService::start_background_tasks(const std::shared_ptr<UpdateService>& service) {
  (void)core::tasks::runtime().spawn_thread(
      [weak = std::weak_ptr<UpdateService>(service), delay = service->parts_.first_check_delay](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any cv;
        // Returns false as soon as stop is requested, so shutdown does not have to sit out a
        // six-hour wait.
        const auto wait = [&](std::chrono::milliseconds period) {
          std::unique_lock lock(mutex);
          cv.wait_for(lock, stop, period, [] { return false; });
          return !stop.stop_requested();
        };
        if (!wait(delay)) return;
        const auto once = [&] {
          // The strong reference lasts for one check only and is dropped before the next wait.
          auto held = weak.lock();
          if (!held) return false;
          (void)held->check_for_update(false);
          return true;
        };
        // The first periodic tick follows the first check at once, then every six hours.
        if (!once() || !once()) return;
        while (wait(std::chrono::hours(6)))
          if (!once()) return;
      });
}

}  // namespace talvorin::services::update
