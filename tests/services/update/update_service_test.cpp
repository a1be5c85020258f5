/*
 * Drives the update service through whole updates against a local release host, and checks the
 * release signature, the wait for the page's answer and the date rendering on their own. The
 * fixture installs bundle 1.0.0 as the running version and publishes 1.1.0; service() then builds
 * the service from whatever the fixture's members hold at that moment, so a test sets deadlines or
 * another host first. install_update starts a flow that goes on in the background, and its views
 * and questions reach PageRecorder through callbacks. A test waits on the recorder for a view or a
 * nonce, answers with acknowledge_install, and then reads the installed version, the views and the
 * audit rows.
 */
#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "domain/errors/update_error.hpp"
#include "services/backup/backup_fixture.hpp"
#include "services/backup/backup_service.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/update/install_confirmation.hpp"
#include "services/update/pq_verify.hpp"
#include "services/update/update_service.hpp"
#include "support/release_host.hpp"

namespace talvorin::services::update {
namespace {

using talvorin::testing::file_text;
using talvorin::testing::ReleaseHost;
using talvorin::testing::ReleaseKeys;
using talvorin::testing::span_of;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// One sentence stands for every refusal at the verify stage, whichever check failed; the signature
// tests also hold pq_verify::failed() to it.
constexpr std::string_view kVerifyFailure = "The update could not be verified. Check for a new release and try again.";

// Every view the service broadcast and every question it put to the page, for waiting on.
class PageRecorder {
 public:
  // Runs on whichever thread the service broadcasts from, so the view is stored under the lock
  // that the waiting test thread uses.
  void view(const Json& json) {
    std::lock_guard lock(mutex_);
    views_.push_back(json);
    cv_.notify_all();
  }
  // The nonce is recorded even when deliverable_ is false; the return value alone tells the
  // service whether the question reached the page.
  bool ask(const Json& json) {
    std::lock_guard lock(mutex_);
    nonces_.push_back(json.at("nonce").get<std::string>());
    cv_.notify_all();
    return deliverable_;
  }
  // Waits (60 s at most) until a broadcast view satisfies `match`; returns it.
  template <class Match>
  Json wait_view(Match match) {
    // The predicate looks through the whole history, not just new views, so a view that arrived
    // before the call counts. A test that waits for a state seen earlier must therefore call
    // clear() first. `match` runs with the lock held and must not call back into the recorder.
    // After a timeout the returned Json is null, so a comparison with an expected view fails
    // instead of hanging.
    std::unique_lock lock(mutex_);
    Json found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& v : views_)
        if (match(v)) {
          found = v;
          return true;
        }
      return false;
    });
    return found;
  }
  Json wait_state(const std::string& state) {
    return wait_view([&](const Json& v) { return v.at("state") == state; });
  }
  // `count` starts at 1 and runs over all questions since the fixture was built: wait_nonce(2)
  // returns the second question ever asked, even after clear(). An empty string means the question
  // did not come in time.
  std::string wait_nonce(std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return nonces_.size() >= count; });
    return nonces_.size() >= count ? nonces_[count - 1] : std::string();
  }
  std::vector<Json> views() {
    std::lock_guard lock(mutex_);
    return views_;
  }
  std::size_t questions() {
    std::lock_guard lock(mutex_);
    return nonces_.size();
  }
  // Forgets the views only. The nonces stay, which keeps the numbering of wait_nonce() and
  // questions() intact across a clear.
  void clear() {
    std::lock_guard lock(mutex_);
    views_.clear();
  }
  bool deliverable_ = true;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> views_;
  std::vector<std::string> nonces_;
};

class UpdateServiceTest : public backup::testing::BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    // A backup made an hour ago: none is due unless a test says so.
    set_last_backup(vault::now_unix_ms() - 3'600'000);
    root_ = dir_ / "lib";
    old_bundle_ = talvorin::testing::make_bundle(dir_, "1.0.0");
    // The running version goes through the real installer, so running() and the later install work
    // on a genuine install root rather than a hand-made folder.
    ASSERT_TRUE(platform::updater::install_bundle(root_, "1.0.0", span_of(old_bundle_)).has_value());
    bundle_ = talvorin::testing::make_bundle(dir_, "1.1.0");
    host_.publish("1.1.0", bundle_);
    backups_ = backup::BackupService::create({vault_, keys_, jobs_, [] { return false; }, {}});
  }
  void TearDown() override {
    // The service goes first, because its callbacks use the vault and the other state that the
    // base class is about to tear down.
    service_.reset();
    BackupTest::TearDown();
  }

  void set_last_backup(std::int64_t at) {
    ASSERT_TRUE(exec("UPDATE backup_settings SET last_success_at=" + std::to_string(at)).has_value());
  }

  // Reads the members at the time of the call. Changing download_idle_ or release_host_ after
  // service() has run does not reach the service already built.
  platform::updater::UpdaterSettings settings() {
    platform::updater::UpdaterSettings s;
    s.download_idle = download_idle_;
    // A test that sets release_host_ points the service at that address; otherwise it talks to
    // host_, whose certificate authority is the one given below in both cases.
    s.release_host = release_host_.value_or(host_.origin());
    s.updater_public_key = keys_release_.updater.public_key.to_line();
    s.trust_anchors_pem = host_.ca_pem();
    s.install_root = root_;
    // The version that offers are compared with. It matches the bundle SetUp installed; the test
    // of older and equal releases depends on it being 1.0.0.
    s.current_version = "1.0.0";
    return s;
  }

  // Each call replaces service_, so a reference returned by an earlier call must not be used after
  // the next one. Calling it again is also how a test drops a release that the previous service
  // had kept. With `configured` false the settings stay unset, as in a build that has no release
  // host.
  UpdateService& service(bool configured = true) {
    UpdateService::Parts parts;
    if (configured) parts.settings = settings();
    parts.release_public_key = keys_release_.release.public_key;
    parts.broadcast = [this](const Json& view) { page_.view(view); };
    parts.ask_main = [this](const Json& payload) { return page_.ask(payload); };
    parts.vault = vault_;
    // The flow asks for this snapshot from its own thread while the test changes the flags, which
    // is why they are atomic.
    parts.guard = [this]() -> std::optional<GuardSnapshot> {
      GuardSnapshot snapshot;
      snapshot.recording = recording_.load();
      snapshot.jobs_active = job_running_.load();
      return snapshot;
    };
    parts.backups = backups_;
    parts.bind_backup = [this]() -> Result<backup::RecoveryContext> { return context(); };
    parts.restart = [this](vault::Vault::WriteGuard) {
      // The workspace stays closed to new work until the process is replaced.
      restarted_locked_ = !vault_->try_access().has_value();
      restarted_ = true;
      // Broadcast last, after both flags are set, so a test that has waited for "restarted" can
      // read them straight away.
      page_.view(Json{{"state", "restarted"}});  // the test's own mark: the restart step has run
    };
    // The polling interval and the answer deadline both lie well under the recorder's 60 s wait.
    parts.poll = std::chrono::milliseconds(5);
    parts.answer_deadline = std::chrono::seconds(20);
    parts.check_deadline = check_deadline_;
    service_ = UpdateService::create(std::move(parts));
    return *service_;
  }

  // Reads the version from the install root on disk, not from the service, so it shows what really
  // got installed; it is empty when no version can be read.
  std::string running() { return platform::updater::current_version(root_).value_or(""); }
  std::int64_t activity(const std::string& kind) {
    // The kind goes into the SQL as it stands, so pass only literals without quotes.
    return count("SELECT COUNT(*) FROM audit_events WHERE kind='" + kind + "'");
  }

  // Checks, installs and proceeds; returns the last view.
  Json attempt() {
    // Needs service() to have run first; it works on the current service_ and does not build one.
    auto& updates = *service_;
    // Gives up early only when the check found no release and the service is not in the failed
    // state. After a failed check it still tries the install, whose refusal then comes back under
    // "error".
    if (updates.check_for_update(true).state != domain::update::UpdateState::Available &&
        updates.status().state != domain::update::UpdateState::Failed)
      return updates.status().to_json();
    // Drops the views of the check, so that the wait below can end only on what the install does.
    page_.clear();
    if (auto started = updates.install_update(); !started) return Json{{"error", started.error().message()}};
    // "waiting" ends the wait as well as "failed": a release that wrongly passed verification
    // would stop at the question, and the caller's comparison would then fail at once instead of
    // after 60 s.
    return page_.wait_view([](const Json& v) { return v.at("state") == "failed" || v.at("state") == "waiting"; });
  }

  // Must stay above host_, which is initialised from these keys; members are built in the order
  // they are declared.
  ReleaseKeys keys_release_;
  ReleaseHost host_{keys_release_};
  fs::path root_;
  std::string old_bundle_;
  std::string bundle_;
  PageRecorder page_;
  // Must stay above jobs_, whose initialiser passes it on.
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<backup::BackupService> backups_;
  std::shared_ptr<UpdateService> service_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> job_running_{false};
  std::atomic<bool> restarted_{false};
  std::atomic<bool> restarted_locked_{false};
  std::chrono::milliseconds download_idle_{60'000};
  std::optional<std::string> release_host_;  // another host than host_'s, when set
  // Long enough for a hybrid handshake in this build on a loaded machine; the stalled host's test sets
  // its own.
  std::chrono::milliseconds check_deadline_{60'000};
};

// Takes an entry directly under the root whose name starts with a dot as something an unfinished
// install left behind. Version folders such as 1.0.0 do not count, and subfolders are not
// searched.
bool root_has_leftovers(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with(".")) return true;
  return false;
}

TEST_F(UpdateServiceTest, AFoundReleaseIsDownloadedVerifiedConfirmedInstalledAndRestartedInto) {
  auto& updates = service();
  EXPECT_EQ(updates.status().to_json(), (Json{{"state", "idle"}}));
  const auto offered = updates.check_for_update(true).to_json();
  EXPECT_EQ(offered, (Json{{"state", "available"},
                           {"version", "1.1.0"},
                           {"notes", "Fixes and improvements."},
                           {"date", "2026-12-01 9:30:00.0 +00:00:00"},
                           {"size", nullptr}}));
  // A check asked for by the user announces itself, so "checking" is the first view of all.
  EXPECT_EQ(page_.views().front(), (Json{{"state", "checking"}}));
  page_.clear();
  ASSERT_TRUE(updates.install_update().has_value());

  const auto nonce = page_.wait_nonce();
  ASSERT_EQ(nonce.size(), 36u);
  // The recorder learns the nonce inside the ask callback, so this holds only if the service
  // enters the waiting state before it puts the question.
  EXPECT_EQ(updates.status().to_json(), (Json{{"state", "waiting"}, {"reason", "unsaved"}}));
  ASSERT_TRUE(updates.acknowledge_install(nonce, true).has_value());
  page_.wait_state("restarted");
  EXPECT_TRUE(restarted_.load());
  EXPECT_TRUE(restarted_locked_.load());
  EXPECT_EQ(running(), "1.1.0");
  // The previous version stays on disk beside the new one after the switch.
  EXPECT_TRUE(fs::exists(root_ / "1.0.0"));

  // The views in order: downloading from zero with progress to the whole size, verifying, the
  // question, installing, restarting.
  std::vector<std::string> states;
  std::uint64_t last_done = 0;
  for (const auto& v : page_.views()) {
    const auto state = v.at("state").get<std::string>();
    if (state == "downloading") {
      EXPECT_GE(v.at("done").get<std::uint64_t>(), last_done);
      last_done = v.at("done").get<std::uint64_t>();
      // The first view has no total yet, since nothing has been received; the size is checked from
      // the first view that reports bytes.
      if (last_done > 0) {
        EXPECT_EQ(v.at("total"), bundle_.size());
      }
    }
    // Folds runs of the same state into one entry, because the number of progress views varies:
    // downloading, downloading, verifying becomes downloading, verifying.
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  EXPECT_EQ(page_.views().front(), (Json{{"state", "downloading"}, {"done", 0}, {"total", nullptr}}));
  EXPECT_EQ(last_done, bundle_.size());
  EXPECT_EQ(states,
            (std::vector<std::string>{"downloading", "verifying", "waiting", "installing", "restarting", "restarted"}));
  EXPECT_EQ(activity("app_updated"), 1);
}

TEST_F(UpdateServiceTest, ATamperedOrMisplacedReleaseIsRefusedAndNothingIsReplaced) {
  const auto path = host_.bundle_path("1.1.0");
  // Signs the true bundle with the true release key, so in the cases that use it only the version,
  // the target, the length or the place of the signature is wrong.
  const auto sign_pq = [&](const std::string& version, const std::string& target) {
    return signing::sign_release(keys_release_.release.secret_key.span(), version, target, span_of(bundle_));
  };
  // Changes nothing but the address; the manifest's signature stays valid, so the refusal can only
  // come from the URL.
  const auto with_url = [&](const std::string& url) {
    auto manifest = host_.manifest();
    manifest["platforms"]["linux-x86_64"]["url"] = url;
    host_.set_manifest(manifest);
  };
  const std::string origin = host_.origin();
  // What follows the last colon of the origin is the port, which the wrong-host and wrong-port
  // cases need separately.
  const std::string port = origin.substr(origin.rfind(':') + 1);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    // Tells at which point the refusal comes. A bad address is refused before the bundle is asked
    // for, while a bad signature or bundle shows only after the bundle has been fetched.
    bool bundle_fetched;
  };
  const Case cases[] = {
      {"a changed bundle byte",
       [&] {
         std::string changed = bundle_;
         // Flips one bit in the middle, leaving the length as it was, so a size comparison could
         // not notice the change.
         changed[changed.size() / 2] ^= 1;
         host_.set_file(path, changed);
       },
       true},
      {"a release signature over another version",
       [&] { host_.set_file(path + ".pqsig", sign_pq("1.0.9", "linux-x86_64")); }, true},
      {"a release signature over another target",
       [&] { host_.set_file(path + ".pqsig", sign_pq("1.1.0", "linux-aarch64")); }, true},
      {"a missing release signature", [&] { host_.remove_file(path + ".pqsig"); }, true},
      {"an oversized release signature",
       [&] { host_.set_file(path + ".pqsig", sign_pq("1.1.0", "linux-x86_64") + std::string(8192, '\n')); }, true},
      {"a redirected release signature",
       [&] {
         // The signature at the new address is good. The case fails only because the redirect is
         // not followed, not because of what lies behind it.
         host_.set_file("/elsewhere.pqsig", sign_pq("1.1.0", "linux-x86_64"));
         host_.set_reply(path + ".pqsig", talvorin::testing::http_reply(
                                              302, "Found", "", "Location: " + origin + "/elsewhere.pqsig\r\n"));
       },
       true},
      {"another host", [&] { with_url("https://127.0.0.1:" + port + path); }, false},
      {"another port", [&] { with_url("https://localhost:" + std::to_string(std::stoi(port) + 1) + path); }, false},
      {"a path of another version", [&] { with_url(origin + "/v1.0.9/linux-x86_64/talvorin.tar.gz"); }, false},
      {"a query string", [&] { with_url(origin + path + "?x=1"); }, false},
      {"a manifest signature by another key",
       [&] {
         // A fresh key of the same kind signs the right bundle and version. The release signature
         // beside the bundle is untouched, so this shows that a good release signature does not
         // make up for a bad manifest signature.
         const auto other = signing::generate_updater_key();
         auto manifest = host_.manifest();
         manifest["platforms"]["linux-x86_64"]["signature"] = platform::updater::base64_encode(
             span_of(signing::sign_bundle(other, span_of(bundle_), "1.1.0", "bundle")));
         host_.set_manifest(manifest);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing again and clearing the replies undoes what the previous case spoiled, so each
    // case has exactly one thing wrong.
    host_.publish("1.1.0", bundle_);
    host_.clear_replies();
    c.spoil();
    // The host's request count runs on across the cases, so the case is judged by whether it grew,
    // not by its value.
    const auto before = host_.requests_for(path);
    // A new service per case: an existing one keeps the offer it found and would not read the
    // spoiled manifest.
    service();
    const auto last = attempt();
    EXPECT_EQ(last, (Json{{"state", "failed"}, {"stage", "verify"}, {"message", kVerifyFailure}}));
    EXPECT_EQ(host_.requests_for(path) > before, c.bundle_fetched);
    EXPECT_EQ(running(), "1.0.0");
    EXPECT_FALSE(restarted_.load());
    // The release stays for another attempt without a new check.
    page_.clear();
    EXPECT_TRUE(service_->install_update().has_value());
    // Also lets the second flow finish before the next case replaces the service.
    page_.wait_state("failed");
  }
  EXPECT_EQ(activity("app_updated"), 0);
  EXPECT_EQ(activity("update_failed"), 0);
}

// A bundle signed as a release but whose files are not those of its list: the install says the
// update is damaged and that nothing changed, and leaves nothing behind.
TEST_F(UpdateServiceTest, ADamagedBundleSaysSoAndChangesNothing) {
  const auto tree = dir_ / "tree-1.1.0";
  // Builds the tree afresh in the test folder; the archive made here is not used, only the files
  // it leaves behind.
  talvorin::testing::make_bundle(dir_, "1.1.0");
  // The list of files was written before this line, so version.txt no longer agrees with it.
  std::ofstream(tree / "share" / "version.txt", std::ios::app) << "changed after listing";
  const auto out = dir_ / "damaged.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + out.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  // publish() signs the archive as it now is. Both signatures therefore hold, and the damage comes
  // to light only when the files are compared during the install, after the user has agreed.
  host_.publish("1.1.0", talvorin::testing::file_text(out));
  auto& updates = service();
  ASSERT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::Available);
  ASSERT_TRUE(updates.install_update().has_value());
  ASSERT_TRUE(updates.acknowledge_install(page_.wait_nonce(), true).has_value());
  EXPECT_EQ(page_.wait_state("failed"),
            (Json{{"state", "failed"},
                  {"stage", "install"},
                  {"message", std::string(domain::message(domain::UpdateError::Damaged))}}));
  EXPECT_EQ(running(), "1.0.0");
  EXPECT_FALSE(root_has_leftovers(root_));
  EXPECT_FALSE(restarted_.load());
}

// A host that stops sending mid-body: the download fails at its idle bound with a sentence that
// says so, or ends at once when the update is hidden; either way the service takes the next
// operation and no bundle file is left.
TEST_F(UpdateServiceTest, AStalledDownloadFailsAtItsBoundAndHidingItCancelsIt) {
  // These locals are captured by reference in the host's stall hook, so each stalled transfer has
  // to be let go before the test ends.
  std::mutex mutex;
  std::condition_variable changed;
  int permits = 0;
  host_.stall_bundle("1.1.0", 100, [&] {
    std::unique_lock lock(mutex);
    // A counter rather than a flag: each permit lets one stalled transfer go and is used up by it,
    // so the second block of the test stalls again without any reset.
    changed.wait(lock, [&] { return permits > 0; });
    --permits;
  });
  const auto release_host = [&] {
    std::lock_guard lock(mutex);
    ++permits;
    changed.notify_all();
  };
  // Requires bytes to have arrived. The flow's first view already says "downloading" with zero
  // done, and acting on that one could hide the update before the host had sent anything.
  const auto downloading = [](const Json& v) {
    return v.at("state") == "downloading" && v.at("done").is_number() && v.at("done").get<std::uint64_t>() > 0;
  };
  {
    // Set before service(), which copies it into the settings; one second lies far below the
    // recorder's own 60 s limit.
    download_idle_ = std::chrono::seconds(1);
    auto& updates = service();
    ASSERT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::Available);
    page_.clear();
    ASSERT_TRUE(updates.install_update().has_value());
    EXPECT_EQ(page_.wait_state("failed"),
              (Json{{"state", "failed"},
                    {"stage", "download"},
                    {"message", std::string(domain::message(domain::UpdateError::DownloadStalled))}}));
    release_host();
    EXPECT_FALSE(root_has_leftovers(root_));
    EXPECT_TRUE(updates.dismiss_update().has_value());
  }
  {
    // Now the idle bound is too long to matter, so the return to "idle" must come from hiding the
    // update.
    download_idle_ = std::chrono::seconds(60);
    auto& updates = service();
    ASSERT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::Available);
    page_.clear();
    ASSERT_TRUE(updates.install_update().has_value());
    page_.wait_view(downloading);
    EXPECT_TRUE(updates.dismiss_update().has_value());
    page_.wait_state("idle");
    release_host();
    EXPECT_FALSE(root_has_leftovers(root_));
    // Hiding is not a failure, and the page must not see one flash by on the way to "idle".
    EXPECT_FALSE(std::ranges::any_of(page_.views(), [](const Json& v) { return v.at("state") == "failed"; }));
    // The release stays: it installs again without a new check, and a check is answered.
    host_.clear_stall();
    page_.clear();
    ASSERT_TRUE(updates.install_update().has_value());
    // No question was asked in the two stalled attempts, so this is the first nonce of the test.
    ASSERT_TRUE(updates.acknowledge_install(page_.wait_nonce(), true).has_value());
    page_.wait_state("restarted");
    EXPECT_EQ(running(), "1.1.0");
  }
  EXPECT_EQ(running(), "1.1.0");
}

TEST_F(UpdateServiceTest, AnOlderOrEqualReleaseIsNotOffered) {
  for (const char* version : {"0.9.0", "1.0.0"}) {
    SCOPED_TRACE(version);
    // The bundle's content is the same for both versions and is not looked at: the version in the
    // manifest decides whether there is an offer.
    host_.publish(version, bundle_);
    auto& updates = service();
    EXPECT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::UpToDate);
    // Asking twice in a row is harmless here, since a refused install starts no flow and leaves
    // the state as it was.
    EXPECT_EQ(updates.install_update().error().message(), "No update is ready to install. Check for updates first.");
    EXPECT_EQ(updates.install_update().error().code(), WorkspaceErrorCode::Conflict);
  }
}

TEST_F(UpdateServiceTest, TheBackgroundCheckIsSilentOnFailureAndAUserCheckNamesIt) {
  host_.set_reply("/latest.json", talvorin::testing::http_reply(500, "Oops", ""));
  auto& updates = service();
  EXPECT_EQ(updates.check_for_update(false).state, domain::update::UpdateState::Idle);
  // Not even "checking" is shown for a background check.
  EXPECT_TRUE(page_.views().empty());
  EXPECT_EQ(updates.check_for_update(true).to_json(),
            (Json{{"state", "failed"},
                  {"stage", "check"},
                  {"message", "Talvorin could not reach the update service. Check your connection and try again."}}));
  page_.clear();
  // A later background failure keeps the user's failure as it was.
  EXPECT_EQ(updates.check_for_update(false).state, domain::update::UpdateState::Failed);
  EXPECT_TRUE(page_.views().empty());

  // An unreadable answer has its own sentence, different from that of a host that failed to serve
  // the request.
  host_.set_reply("/latest.json", talvorin::testing::http_reply(200, "OK", "{not json"));
  EXPECT_EQ(updates.check_for_update(true).to_json().at("message"),
            "Talvorin could not check for updates. Try again later.");
  // The redirect is not followed; it fails the check like other bad answers.
  host_.set_reply("/latest.json",
                  talvorin::testing::http_reply(302, "Found", "", "Location: https://example.org/\r\n"));
  EXPECT_EQ(updates.check_for_update(true).to_json().at("stage"), "check");
}

// A host that never answers in time, in either phase of the request: the check ends at its
// deadline with the sentence for it, and the host is let go afterwards. Neither case depends on
// how fast this machine completes a handshake: one stalls only after it, the other never starts it.
TEST_F(UpdateServiceTest, AHostThatDoesNotAnswerInTimeEndsTheCheckAtItsDeadline) {
  const Json timed_out{{"state", "failed"},
                       {"stage", "check"},
                       {"message",
                        "Checking for updates timed out. Check your connection. On a clinic network, ask "
                        "its administrator to allow TLS 1.3 hybrid key exchange."}};
  // Must come before service(). It replaces the fixture's 60 s, so that both phases end quickly.
  check_deadline_ = std::chrono::seconds(2);
  {
    SCOPED_TRACE("the host takes the request and holds its answer");
    // Shared with the host's thread, which may still be waking from the stall after this scope.
    struct Stall {
      std::mutex mutex;
      std::condition_variable released;
      bool done = false;
    };
    const auto stall = std::make_shared<Stall>();
    host_.set_stall("/latest.json", [stall] {
      std::unique_lock lock(stall->mutex);
      stall->released.wait(lock, [&] { return stall->done; });
    });
    // The result is kept and compared only after the host has been released, so that a wrong view
    // cannot leave the host's thread stuck in the stall.
    const auto view = service().check_for_update(true).to_json();
    {
      std::lock_guard lock(stall->mutex);
      stall->done = true;
    }
    stall->released.notify_all();
    EXPECT_EQ(view, timed_out);
  }
  {
    SCOPED_TRACE("the host takes the connection and never answers the handshake");
    // Listening without accepting: the kernel completes the connection and nothing ever replies.
    const talvorin::testing::LoopbackListener listener;
    // Overrides host_ for the next service(). Connecting succeeds here, so what runs into the
    // deadline is the handshake.
    release_host_ = "https://localhost:" + listener.port();
    const auto view = service().check_for_update(true).to_json();
    EXPECT_EQ(view, timed_out);
  }
}

TEST_F(UpdateServiceTest, AnOfferIsKeptWithoutAskingAgainCutToItsNotesAndStaysInstallableAfterHiding) {
  auto manifest = host_.manifest();
  // The limit is 2,000 characters, not bytes: 1,999 letters and the two-byte character are kept
  // and the "b" is dropped. Cutting at 2,000 bytes would split that character in half.
  manifest["notes"] = std::string(1999, 'a') + "\u00e9b";  // 2,001 characters, one of them two bytes
  manifest.erase("pub_date");
  host_.set_manifest(manifest);
  auto& updates = service();
  const auto offered = updates.check_for_update(true);
  EXPECT_EQ(offered.notes, std::string(1999, 'a') + "\u00e9");
  // Without a date in the manifest the offer still carries one. Its offset is written without
  // seconds, unlike the "+00:00:00" of a date taken from the manifest.
  EXPECT_TRUE(offered.date.ends_with("+00:00")) << offered.date;
  const auto asked = host_.requests_for("/latest.json");
  page_.clear();
  EXPECT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::Available);
  // The second check is answered from the kept offer: no request goes out and the page gets no
  // view.
  EXPECT_EQ(host_.requests_for("/latest.json"), asked);
  EXPECT_TRUE(page_.views().empty());

  ASSERT_TRUE(updates.dismiss_update().has_value());
  // Read without waiting, so dismiss_update must have broadcast "idle" by the time it returns.
  EXPECT_EQ(page_.views().back(), (Json{{"state", "idle"}}));
  ASSERT_TRUE(updates.install_update().has_value());
  ASSERT_TRUE(updates.acknowledge_install(page_.wait_nonce(), true).has_value());
  page_.wait_state("restarted");
}

TEST_F(UpdateServiceTest, ABuildWithoutAReleaseHostSaysSoAndAsksNobody) {
  auto& updates = service(false);
  EXPECT_EQ(updates.check_for_update(false).state, domain::update::UpdateState::Idle);
  EXPECT_EQ(updates.check_for_update(true).to_json().at("message"),
            "Updates are not set up in this build of Talvorin.");
  // Checked after both kinds of check, so neither tried the network.
  EXPECT_EQ(host_.requests_for("/latest.json"), 0u);
}

TEST_F(UpdateServiceTest, TheInstallWaitsWhileARecordingRunsAndAsksAgainAfterKeepWorking) {
  auto& updates = service();
  ASSERT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::Available);
  // Set before the install starts, so the flow meets the recording at its first look and cannot
  // reach the question.
  recording_ = true;
  ASSERT_TRUE(updates.install_update().has_value());
  page_.wait_view([](const Json& v) { return v.at("state") == "waiting" && v.at("reason") == "recording"; });
  EXPECT_EQ(page_.questions(), 0u);
  EXPECT_EQ(updates.install_update().error().message(), "An update is already in progress.");
  // Hiding is refused here, although it cancels a download that is still running.
  EXPECT_EQ(updates.dismiss_update().error().message(), "An update is already in progress.");
  recording_ = false;

  const auto first = page_.wait_nonce(1);
  // A wrong nonce is turned away without using up the question; the right one still works below.
  EXPECT_EQ(updates.acknowledge_install("another", true).error().message(),
            "This update confirmation is no longer active.");
  // The question itself already showed "waiting" for "unsaved". Without this clear the wait below
  // would match that older view at once.
  page_.clear();
  ASSERT_TRUE(updates.acknowledge_install(first, false).has_value());
  ASSERT_TRUE(updates.acknowledge_install(first, false).has_value());  // a repeated answer is accepted
  // The flow, waiting for the user to ask again, says so once more.
  page_.wait_view([](const Json& v) { return v.at("state") == "waiting" && v.at("reason") == "unsaved"; });
  // Having declined, the same question cannot be turned into a yes; only a new one can be agreed
  // to.
  EXPECT_EQ(updates.acknowledge_install(first, true).error().message(),
            "This update confirmation is no longer active.");
  EXPECT_EQ(running(), "1.0.0");

  // Asking again resumes the waiting install with a new question.
  ASSERT_TRUE(updates.install_update().has_value());
  const auto second = page_.wait_nonce(2);
  EXPECT_NE(second, first);
  ASSERT_TRUE(updates.acknowledge_install(second, true).has_value());
  // Unlike a repeated "keep working", a repeated agreement is refused, because agreeing ends the
  // question.
  EXPECT_EQ(updates.acknowledge_install(second, true).error().message(),
            "This update confirmation is no longer active.");
  page_.wait_state("restarted");
  EXPECT_EQ(running(), "1.1.0");
}

TEST_F(UpdateServiceTest, ABackupIsMadeFirstWhenOneIsDue) {
  // 86'400'000 ms is 24 hours, so the last backup is just over a day old and one is due.
  set_last_backup(vault::now_unix_ms() - 86'400'001);
  auto& updates = service();
  ASSERT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::Available);
  ASSERT_TRUE(updates.install_update().has_value());
  const auto nonce = page_.wait_nonce();
  // Copied once the question has been asked, so the backup and the download both lie behind it.
  const auto views = page_.views();
  const auto backup_view = std::find(views.begin(), views.end(), Json{{"state", "waiting"}, {"reason", "backup"}});
  ASSERT_NE(backup_view, views.end());
  // Compares positions in the list: the backup view must come before the first "downloading" view.
  EXPECT_LT(backup_view - views.begin(), std::find_if(views.begin(), views.end(), [](const Json& v) {
                                           return v.at("state") == "downloading";
                                         }) - views.begin());
  EXPECT_EQ(published().size(), 1u);
  ASSERT_TRUE(updates.acknowledge_install(nonce, true).has_value());
  page_.wait_state("restarted");
}

TEST_F(UpdateServiceTest, AQuestionThePageCannotReceiveFailsTheInstall) {
  // The question is still recorded, but the service is told that it did not arrive.
  page_.deliverable_ = false;
  auto& updates = service();
  ASSERT_EQ(updates.check_for_update(true).state, domain::update::UpdateState::Available);
  ASSERT_TRUE(updates.install_update().has_value());
  // The stage is "install": downloading and verifying have succeeded by the time the question is
  // put.
  EXPECT_EQ(page_.wait_state("failed"), (Json{{"state", "failed"},
                                              {"stage", "install"},
                                              {"message", "Update preparation couldn't be shown. Try again."}}));
  EXPECT_EQ(running(), "1.0.0");
}

TEST(ReleaseSignatureTest, AcceptsOnlyTheCanonicalSignatureOfThisBundleVersionAndTarget) {
  const auto key = signing::generate_release_key();
  const std::string bundle = "bundle bytes";
  const auto good = signing::sign_release(key.secret_key.span(), "1.2.3", "linux-x86_64", span_of(bundle));
  // The signature file ends in one line break; it is taken off so that the cases can add endings
  // of their own.
  const auto text = good.substr(0, good.size() - 1);
  // 3,309 bytes in base64 are 1,103 groups of three, so 1,103 times 4 = 4,412 characters without
  // padding.
  ASSERT_EQ(text.size(), 4412u);
  // Well-formed base64 of a chosen length. 3,308 bytes also give 4,412 characters, the last one
  // padding, so only the decoded length tells that case from a real signature.
  const auto encoded = [](std::size_t bytes) {
    return platform::updater::base64_encode(std::vector<std::uint8_t>(bytes, 7));
  };
  struct Case {
    const char* name;
    std::string file;
    bool accepted;
  };
  // Line breaks at the end are allowed up to the size limit. Blanks, tabs and breaks inside are
  // refused, even where a lenient decoder would read the same bytes.
  const Case cases[] = {
      {"as signed", good, true},
      {"followed by CR LF", text + "\r\n\r\n", true},
      {"followed by a blank", text + " ", false},
      {"followed by a tab", text + "\t", false},
      {"a line break inside", text.substr(0, 76) + "\n" + text.substr(76), false},
      {"3,308 bytes", encoded(3308), false},
      {"3,310 bytes", encoded(3310), false},
      {"not UTF-8", text + "\xff", false},
      {"longer than 8,192 bytes", text + std::string(8192, '\n'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pq_verify::verify(key.public_key, "1.2.3", "linux-x86_64", span_of(bundle), c.file).has_value(),
              c.accepted);
  }
  // The signature is good in itself; one letter of the bundle differs here and only the version in
  // the next check.
  EXPECT_FALSE(pq_verify::verify(key.public_key, "1.2.3", "linux-x86_64", span_of(std::string("bundle bytez")), good));
  EXPECT_FALSE(pq_verify::verify(key.public_key, "1.2.4", "linux-x86_64", span_of(bundle), good));
  EXPECT_EQ(pq_verify::transcript("1.2.3", "linux-x86_64", span_of(bundle)).size(), 5u + 102u - 2u);
  EXPECT_EQ(pq_verify::failed().message, kVerifyFailure);
}

TEST(ReleaseSignatureTest, TheSignatureAddressMustBeTheReleaseHostsOwnPathForThisRelease) {
  const pq_verify::ReleaseOrigin origin{"releases.example.org", 443};
  const std::string path = "/v1.2.3/linux-x86_64/talvorin.tar.gz";
  // The signature's address is the bundle's own with ".pqsig" added, so every rule for the
  // bundle's address holds for it too.
  EXPECT_EQ(pq_verify::sidecar_url("https://releases.example.org" + path, "1.2.3", "linux-x86_64", origin).value(),
            "https://releases.example.org" + path + ".pqsig");
  EXPECT_TRUE(pq_verify::sidecar_url("https://releases.example.org:443" + path, "1.2.3", "linux-x86_64", origin));
  // Each address breaks one rule. "v1.2.30" begins with "v1.2.3", so a prefix test that stops
  // before the slash would let it through; the last address names no file at all.
  for (const std::string& refused :
       {"https://releases.example.org" + path + "?a=1", "https://releases.example.org" + path + "#f",
        "https://user@releases.example.org" + path, "https://other.example.org" + path,
        "https://releases.example.org:8443" + path, "http://releases.example.org" + path,
        std::string("https://releases.example.org/v1.2.30/linux-x86_64/t.tar.gz"),
        std::string("https://releases.example.org/v1.2.3/linux-x86_64/")}) {
    EXPECT_FALSE(pq_verify::sidecar_url(refused, "1.2.3", "linux-x86_64", origin)) << refused;
  }
  EXPECT_FALSE(pq_verify::sidecar_url("https://releases.example.org" + path, "1.2.3", "linux-aarch64", origin));
}

// The flow's wait for the page's answer ends on the answer, a page that went, a stop (from any
// thread, at any moment) or the deadline, and says which.
TEST(InstallConfirmationTest, TheAnswerWaitEndsOnTheAnswerAGoneSenderAStopOrTheDeadline) {
  // An hour ahead, so a wait that misses its reason to end shows as a hang instead of passing as a
  // timeout.
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::optional<bool> value;
    bool dropped;
    bool stopped;
    bool deadline_passed;
    Answer expected;
  };
  // In the first two cases the sender is gone as well, as after a page that answered and then
  // left; the answer has to win over the closed channel.
  for (const Case& c : {Case{"install", true, true, false, false, Answer::Proceed},
                        Case{"keep working", false, true, false, false, Answer::KeepWorking},
                        Case{"the page went", std::nullopt, true, false, false, Answer::Closed},
                        Case{"stopped", std::nullopt, false, true, false, Answer::Closed},
                        Case{"no answer in time", std::nullopt, false, false, true, Answer::TimedOut}}) {
    auto channel = std::make_shared<AnswerChannel>();
    // The fields are set directly, without waking anyone, because no thread waits on the channel
    // yet.
    channel->value = c.value;
    channel->sender_dropped = c.dropped;
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    EXPECT_EQ(InstallConfirmation::wait_answer(channel, c.deadline_passed ? passed : later, stop.get_token()),
              c.expected)
        << c.name;
  }
  auto channel = std::make_shared<AnswerChannel>();
  std::stop_source stop;
  // The stop may land before the wait begins or in the middle of it, and both must end it. The
  // thread is declared last, so it is joined before the stop source and the channel go away.
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(InstallConfirmation::wait_answer(channel, later, stop.get_token()), Answer::Closed);
}

TEST(UpdateViewTest, ReleaseDatesReadAsTheViewWritesThem) {
  // The hour has no leading zero, a missing fraction reads as ".0", and the offset is written out
  // with seconds.
  EXPECT_EQ(render_release_date("2025-03-01T09:30:00Z"), "2025-03-01 9:30:00.0 +00:00:00");
  // Trailing zeros of the fraction go, .250 becoming .25, and the time stays in its own offset
  // rather than being moved to UTC.
  EXPECT_EQ(render_release_date("2025-03-01T19:05:07.250+02:00"), "2025-03-01 19:05:07.25 +02:00:00");
  EXPECT_FALSE(render_release_date("yesterday"));
  const auto now = now_rfc3339_offset();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  // The service's way of writing the current time must be readable by the renderer too.
  EXPECT_TRUE(render_release_date(now).has_value()) << now;
}

}  // namespace
}  // namespace talvorin::services::update
