/*
 * Tests an update from signature to installed folder: verifying a signed bundle, parsing versions,
 * installing into a root where "current" names the version in use, and downloading from a test
 * release host. The install tests spoil bundles or cut an install short, then use running() to
 * check that the version in use is whole. The download tests go through an Updater, which checks
 * for a release before it downloads, and in the full path verifies before it installs. Unfinished
 * work shows as names starting with a dot in the install root, so the tests look for those after
 * success, refusal, kill and cancel.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "platform/updater/install_layout.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"
#include "support/release_host.hpp"
#include "support/temp_folder.hpp"

namespace talvorin::platform::updater {
namespace {

using talvorin::testing::file_text;
using talvorin::testing::span_of;
namespace fs = std::filesystem;
namespace signing = services::update::signing;

TEST(MinisignTest, VerifiesOnlyTheSignedBytesByTheConfiguredKeyForTheNamedVersion) {
  const auto key = signing::generate_updater_key();
  const auto other = signing::generate_updater_key();
  const std::string bundle = "release bytes";
  const auto good = signing::sign_bundle(key, span_of(bundle), "1.2.3", "b.tar.gz");
  // The edits to the comment leave the signature data as it was. Here 13 characters are exactly
  // "version:1.2.3", so the text keeps its length and form.
  std::string changed_comment = good;
  changed_comment.replace(changed_comment.find("version:1.2.3"), 13, "version:1.2.4");
  // 14 characters this time, the tab included, so another field takes the place of the version and
  // the comment stays well formed.
  std::string no_version = good;
  no_version.replace(no_version.find("\tversion:1.2.3"), 14, "\tbuild:1");
  // Lands after the fourth character of the second line; "!" is not in the base64 alphabet.
  std::string broken_line = good;
  broken_line.insert(broken_line.find('\n') + 5, "!");

  // key is a reference, so the two keys above must outlive the table. An empty fault means the
  // signature is to be accepted.
  struct Case {
    const char* name;
    const signing::UpdaterKey& key;
    std::string bundle;
    std::string signature;
    std::string version;
    std::optional<minisign::SignatureFault> fault;
  };
  // The faults also fix which check speaks first. The changed comment is asked for 1.2.4, the
  // version it now names, and must still fail as BadSignature; the comment without a version must
  // fail the same way and not as VersionMismatch.
  const Case cases[] = {
      {"good", key, bundle, good, "1.2.3", std::nullopt},
      {"one changed byte", key, "release bytez", good, "1.2.3", minisign::SignatureFault::BadSignature},
      {"another key", other, bundle, good, "1.2.3", minisign::SignatureFault::WrongKey},
      {"another version", key, bundle, good, "1.2.4", minisign::SignatureFault::VersionMismatch},
      {"trusted comment changed", key, bundle, changed_comment, "1.2.4", minisign::SignatureFault::BadSignature},
      {"version taken out of the signed comment", key, bundle, no_version, "1.2.3",
       minisign::SignatureFault::BadSignature},
      {"not base64", key, bundle, broken_line, "1.2.3", minisign::SignatureFault::NotBase64},
      {"not a signature", key, bundle, "hello\n", "1.2.3", minisign::SignatureFault::TextInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = minisign::verify(c.key.public_key, span_of(c.bundle), c.signature, c.version);
    if (!c.fault) {
      EXPECT_TRUE(result.has_value());
    } else {
      // An ASSERT, since error() may be read only when there is no value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.fault);
    }
  }
  EXPECT_EQ(minisign::PublicKey::parse(key.public_key.to_line())->key, key.public_key.key);
  EXPECT_FALSE(minisign::PublicKey::parse("not a key").has_value());
}

TEST(VersionTest, ComparesNumericParts) {
  // Parts are numbers, so 1.2.10 ranks above 1.2.9 when the vectors are compared; as text it would
  // rank below.
  EXPECT_EQ(parse_version("1.2.10"), (std::vector<std::uint64_t>{1, 2, 10}));
  // One bad part voids the whole text: "1.2-beta" does not come back as 1.2.
  for (const char* bad : {"", "1..2", "1.2.", "v1", "1.2-beta", "1.x"}) EXPECT_FALSE(parse_version(bad)) << bad;
}

// Starts each test with 1.0.0 installed and holds the bundles of three versions in memory, so that
// 1.1.0 and 1.2.0 can be tried as updates.
class InstallLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = work_.path() / "lib";
    // make_bundle also leaves the unpacked files in the work folder as "tree-" and the version;
    // two tests alter that tree and pack it again.
    for (const char* version : {"1.0.0", "1.1.0", "1.2.0"})
      bundles_[version] = talvorin::testing::make_bundle(work_.path(), version);
    ASSERT_TRUE(install_bundle(root_, "1.0.0", span_of(bundles_["1.0.0"])).has_value());
  }
  // The version "current" names, after checking that its folder is whole.
  std::string running() {
    const auto current = current_version(root_);
    // ASSERT cannot be used in a function that returns a value; the empty string returned next
    // makes the caller's comparison fail too.
    EXPECT_TRUE(current.has_value());
    if (!current) return "";
    EXPECT_TRUE(check_version_folder(root_ / *current).has_value()) << *current;
    // Reads through "current", so this also shows where it leads. Only as many characters as the
    // version has are compared, so text after it does not matter.
    EXPECT_EQ(file_text(root_ / "current" / "share" / "version.txt").substr(0, current->size()), *current);
    return *current;
  }

  talvorin::test_support::TempFolder work_;
  fs::path root_;
  std::map<std::string, std::string> bundles_;
};

TEST_F(InstallLayoutTest, InstallsBesideAndKeepsThePreviousVersionUntilTheNext) {
  ASSERT_TRUE(install_bundle(root_, "1.1.0", span_of(bundles_["1.1.0"])).has_value());
  EXPECT_EQ(running(), "1.1.0");
  EXPECT_TRUE(fs::exists(root_ / "1.0.0"));
  ASSERT_TRUE(install_bundle(root_, "1.2.0", span_of(bundles_["1.2.0"])).has_value());
  EXPECT_EQ(running(), "1.2.0");
  EXPECT_TRUE(fs::exists(root_ / "1.1.0"));
  // One step back is kept: with 1.2.0 in use, 1.1.0 stays and 1.0.0 goes.
  EXPECT_FALSE(fs::exists(root_ / "1.0.0"));
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(InstallLayoutTest, RefusesABundleWhoseFilesDoNotMatchItsListAndChangesNothing) {
  const auto tree = work_.path() / "tree-1.1.0";
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  // The functions change the unpacked tree; the loop packs the result, so the archive itself is
  // well formed and only its contents are wrong.
  const Case cases[] = {
      {"changed file", [&] { std::ofstream(tree / "share" / "version.txt", std::ios::app) << "x"; }},
      {"unlisted file", [&] { std::ofstream(tree / "share" / "extra") << "x"; }},
      {"missing file", [&] { fs::remove(tree / "share" / "version.txt"); }},
      {"no application",
       [&] {
         // The list is written again to fit what is left. The bundle then agrees with its own
         // list, and the absent program is the reason to refuse it.
         fs::remove(tree / "bin" / "talvorin");
         std::ofstream(tree / "FILES.sha256", std::ios::trunc)
             << talvorin::testing::sha256_hex(file_text(tree / "share" / "version.txt")) << "  share/version.txt\n";
       }},
      {"link", [&] { fs::create_symlink("/etc/passwd", tree / "share" / "link"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree must be built again before each case: "missing file" deletes version.txt, and "no
    // application" after it reads that file.
    talvorin::testing::make_bundle(work_.path(), "1.1.0");
    c.spoil();
    const auto out = work_.path() / "spoiled.tar.gz";
    ASSERT_EQ(std::system(("tar -czf '" + out.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
    const auto refused = install_bundle(root_, "1.1.0", span_of(file_text(out)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().damaged) << refused.error().what;
    EXPECT_EQ(running(), "1.0.0");
    EXPECT_FALSE(fs::exists(root_ / "1.1.0"));
  }
  const auto not_a_bundle = install_bundle(root_, "1.1.0", span_of(std::string("not a tarball")));
  ASSERT_FALSE(not_a_bundle.has_value());
  EXPECT_TRUE(not_a_bundle.error().damaged);
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  // The bundle is whole here; the version is what must be refused, since as a folder name it would
  // lead out of the root.
  EXPECT_FALSE(install_bundle(root_, "../1.1.0", span_of(bundles_["1.1.0"])).has_value());
  EXPECT_EQ(running(), "1.0.0");
}

// The install runs in a child that dies (SIGKILL) right after one step; what is left must
// start whole, and the next install must succeed over the leftovers.
TEST_F(InstallLayoutTest, AKillAtEveryStepLeavesTheOldOrTheNewVersionWhole) {
  // Listed in the order of the install; the comparison with Linked below relies on the enum values
  // rising in that order.
  const InstallStep steps[] = {InstallStep::BundleWritten, InstallStep::Unpacked, InstallStep::Checked,
                               InstallStep::Placed,        InstallStep::Linked,   InstallStep::Pruned};
  for (const auto step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    // The step before may have left 1.1.0 in use, so each one begins from a fresh 1.0.0.
    fs::remove_all(root_);
    ASSERT_TRUE(install_bundle(root_, "1.0.0", span_of(bundles_["1.0.0"])).has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner or the fixture's cleanup, which belong to the
    // parent. It dies at the chosen step or, if that step never comes, leaves with code 3, and
    // then WIFSIGNALED fails.
    if (child == 0) {
      (void)install_bundle(root_, "1.1.0", span_of(bundles_["1.1.0"]), [step](InstallStep done) {
        // SIGKILL cannot be caught, so no handler or destructor tidies up and the disk stays as
        // the step left it.
        if (done == step) ::raise(SIGKILL);
      });
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto now = running();
    // The link decides which version is in use: a kill after Placed still means 1.0.0, one after
    // Linked or Pruned means 1.1.0.
    EXPECT_EQ(now, step >= InstallStep::Linked ? "1.1.0" : "1.0.0");
    // The next start removes what the cut install left, and says so only when there was some.
    EXPECT_EQ(remove_unfinished_install(root_), step != InstallStep::Pruned);
    for (const auto& entry : fs::directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    // The first cleanup must have been complete, so a second finds nothing, and neither may change
    // the version in use.
    EXPECT_FALSE(remove_unfinished_install(root_));
    EXPECT_EQ(running(), now);
    if (now == "1.0.0") {
      ASSERT_TRUE(install_bundle(root_, "1.1.0", span_of(bundles_["1.1.0"])).has_value());
      EXPECT_EQ(running(), "1.1.0");
    }
    // True on both paths: 1.0.0 is either the version before the one now linked, or became that
    // when the install was repeated.
    EXPECT_TRUE(fs::exists(root_ / "1.0.0"));
  }
}

// Modes come from the install: whatever the archive says, programs and folders are 0755, other
// files 0644, with no set-id or sticky bit and nothing writable by others.
TEST_F(InstallLayoutTest, ModesComeFromTheInstallNotTheArchive) {
  const auto tree = work_.path() / "tree-1.1.0";
  talvorin::testing::make_bundle(work_.path(), "1.1.0");
  // The modes err in both directions. 04775, 02666 and 01777 carry set-id or sticky bits and too
  // much write access, while 0600 is narrower than the 0644 expected, so the install has to widen
  // it.
  ASSERT_EQ(::chmod((tree / "bin" / "talvorin").c_str(), 04775), 0);
  ASSERT_EQ(::chmod((tree / "share" / "version.txt").c_str(), 02666), 0);
  ASSERT_EQ(::chmod((tree / "share").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((tree / "FILES.sha256").c_str(), 0600), 0);
  const auto out = work_.path() / "modes.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + out.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
  ASSERT_TRUE(install_bundle(root_, "1.1.0", span_of(file_text(out))).has_value());
  EXPECT_EQ(running(), "1.1.0");
  // lstat would report a link itself and not its target. The mask 07777 drops the file type and
  // keeps the permission, set-id and sticky bits.
  const auto mode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  const auto folder = root_ / "1.1.0";
  EXPECT_EQ(mode(folder), 0755u);
  EXPECT_EQ(mode(folder / "bin"), 0755u);
  EXPECT_EQ(mode(folder / "bin" / "talvorin"), 0755u);
  EXPECT_EQ(mode(folder / "share"), 0755u);
  EXPECT_EQ(mode(folder / "share" / "version.txt"), 0644u);
  EXPECT_EQ(mode(folder / "FILES.sha256"), 0644u);
}

// The host offers 1.1.0 to an updater that takes itself for 1.0.0, so check() has something newer
// to find.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = talvorin::testing::make_bundle(work_.path(), "1.1.0");
    ASSERT_GT(bundle_.size(), 100u);  // the stalled host cuts the body after 100 bytes
    host_.publish("1.1.0", bundle_);
  }
  // idle bounds how long a download may go without data. The default of a minute is far longer
  // than a test should take, so tests that use it end for another reason.
  Updater updater(std::chrono::milliseconds idle = std::chrono::seconds(60)) {
    UpdaterSettings settings;
    settings.release_host = host_.origin();
    settings.updater_public_key = keys_.updater.public_key.to_line();
    settings.trust_anchors_pem = host_.ca_pem();
    settings.install_root = root_;
    settings.current_version = "1.0.0";
    settings.download_idle = idle;
    return Updater::build(settings).value();
  }
  Release release(const Updater& updater) {
    // The result has two layers, whether asking worked and whether a newer release was found; both
    // must hold for the double dereference.
    auto found = updater.check();
    EXPECT_TRUE(found.has_value() && found->has_value());
    return **found;
  }
  bool root_holds_dot_files() const {
    std::error_code error;
    // With an error code, a root that does not exist yet gives an empty walk instead of an
    // exception, and the answer is false.
    for (const auto& entry : fs::directory_iterator(root_, error))
      if (entry.path().filename().string().starts_with(".")) return true;
    return false;
  }

  // Declaration order matters: host_ is built from keys_, and root_ from work_.
  talvorin::testing::ReleaseKeys keys_;
  talvorin::testing::ReleaseHost host_{keys_};
  talvorin::test_support::TempFolder work_;
  fs::path root_ = work_.path() / "lib";
  std::string bundle_;
};

TEST_F(DownloadTest, TheBundleIsStreamedToAPrivateFileAndHashedAsItComes) {
  const auto u = updater();
  const auto offered = release(u);
  std::uint64_t seen = 0;
  bool ended = false;
  auto bundle = u.download(
      offered,
      [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        // chunk is the size of one piece and not a running total, so the pieces have to add up to
        // the bundle.
        seen += chunk;
        EXPECT_EQ(total, bundle_.size());
      },
      [&] { ended = true; });
  ASSERT_TRUE(bundle.has_value());
  EXPECT_TRUE(ended);
  EXPECT_EQ(seen, bundle_.size());
  EXPECT_EQ(bundle->size, bundle_.size());
  EXPECT_EQ(bundle->path, bundle_file_path(root_, "1.1.0"));
  EXPECT_EQ(file_text(bundle->path), bundle_);
  struct stat info {};
  ASSERT_EQ(::stat(bundle->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Worked out from the source bytes in one go, to compare with what the download hashed piece by
  // piece. Both digests are 512 bits long, so 64 bytes hold either.
  std::array<std::uint8_t, 64> sha{}, blake{};
  unsigned int length = 0;
  EVP_Digest(bundle_.data(), bundle_.size(), sha.data(), &length, EVP_sha512(), nullptr);
  EVP_Digest(bundle_.data(), bundle_.size(), blake.data(), &length, EVP_blake2b512(), nullptr);
  EXPECT_EQ(bundle->sha512, sha);
  EXPECT_EQ(bundle->blake2b512, blake);
  EXPECT_TRUE(u.verify(offered, *bundle).has_value());
  ASSERT_TRUE(u.install(offered, *bundle).has_value());
  EXPECT_EQ(current_version(root_), "1.1.0");
  // The install uses the download up: the file is gone once 1.1.0 is current.
  EXPECT_FALSE(fs::exists(bundle->path));
}

// The stalled host's replies wait for a permit each. The host's thread shares this with the test, and
// the test's end lets every stalled reply go: the fixture joins that thread, and a reply the checks did
// not expect must not hold it there.
struct Stalls {
  // Guards the counter and both flags, which the host's thread, the test and the cancelling thread
  // reach.
  std::mutex mutex;
  std::condition_variable changed;
  int permits = 0;
  // Set by the second download's progress callback; the cancelling thread waits for it.
  bool got_bytes = false;
  bool over = false;

  void hold() {
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a permit given ahead of the wait is not lost.
    changed.wait(lock, [&] { return over || permits > 0; });
    // Once over is set, replies pass without taking a permit, so any number of them can go.
    if (!over) --permits;
  }
  void update(const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    // Held replies and the cancelling thread wait on the same variable; waking just one could pick
    // the wrong one.
    changed.notify_all();
  }
};

// Works from its destructor, so a failed ASSERT, which returns from the test early, frees the
// waiting threads as well.
struct EndStalls {
  std::shared_ptr<Stalls> stalls;
  ~EndStalls() {
    stalls->update([&] { stalls->over = true; });
  }
};

// A host that stops sending mid-body: the download ends at its idle bound, or as soon as it is
// cancelled, and leaves no file behind either way.
TEST_F(DownloadTest, AStalledDownloadEndsAtItsBoundOrWhenCancelled) {
  // Shared, since the callback given to the host keeps its own copy and can still run after the
  // locals of this test are gone.
  const auto stalls = std::make_shared<Stalls>();
  host_.stall_bundle("1.1.0", 100, [stalls] { stalls->hold(); });
  const EndStalls end_stalls{stalls};
  const auto release_host = [&] { stalls->update([&] { ++stalls->permits; }); };
  {
    const auto u = updater(std::chrono::seconds(1));
    auto stalled = u.download(release(u), {}, {});
    // One permit for the one reply this download left waiting.
    release_host();
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().kind, FailureKind::Stalled);
    EXPECT_FALSE(root_holds_dot_files());
  }
  const auto u = updater();
  std::stop_source cancel;
  // Waits for bytes first, so the stop meets a download in mid-body and not one that has yet to
  // start. The wait ends on over too; otherwise joining would block if no bytes came.
  std::jthread canceller([&] {
    std::unique_lock lock(stalls->mutex);
    stalls->changed.wait(lock, [&] { return stalls->got_bytes || stalls->over; });
    cancel.request_stop();
  });
  // Locals are destroyed in reverse order, so end_stalls, declared before the thread, would act
  // only after the join.
  const EndStalls end_canceller{stalls};  // before the canceller is joined
  auto cancelled = u.download(
      release(u),
      [&](std::uint64_t, std::optional<std::uint64_t>) { stalls->update([&] { stalls->got_bytes = true; }); }, {},
      cancel.get_token());
  release_host();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, FailureKind::Cancelled);
  EXPECT_FALSE(root_holds_dot_files());
}

}  // namespace
}  // namespace talvorin::platform::updater
