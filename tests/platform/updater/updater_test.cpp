#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  std::string changed_comment = good;
  changed_comment.replace(changed_comment.find("version:1.2.3"), 13, "version:1.2.4");
  std::string no_version = good;
  no_version.replace(no_version.find("\tversion:1.2.3"), 14, "\tbuild:1");
  std::string broken_line = good;
  broken_line.insert(broken_line.find('\n') + 5, "!");

  struct Case {
    const char* name;
    const signing::UpdaterKey& key;
    std::string bundle;
    std::string signature;
    std::string version;
    std::optional<minisign::SignatureFault> fault;
  };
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
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.fault);
    }
  }
  EXPECT_EQ(minisign::PublicKey::parse(key.public_key.to_line())->key, key.public_key.key);
  EXPECT_FALSE(minisign::PublicKey::parse("not a key").has_value());
}

TEST(VersionTest, ComparesNumericParts) {
  EXPECT_EQ(parse_version("1.2.10"), (std::vector<std::uint64_t>{1, 2, 10}));
  for (const char* bad : {"", "1..2", "1.2.", "v1", "1.2-beta", "1.x"}) EXPECT_FALSE(parse_version(bad)) << bad;
}

class InstallLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = work_.path() / "lib";
    for (const char* version : {"1.0.0", "1.1.0", "1.2.0"})
      bundles_[version] = talvorin::testing::make_bundle(work_.path(), version);
    ASSERT_TRUE(install_bundle(root_, "1.0.0", span_of(bundles_["1.0.0"])).has_value());
  }
  // The version "current" names, after checking that its folder is whole.
  std::string running() {
    const auto current = current_version(root_);
    EXPECT_TRUE(current.has_value());
    if (!current) return "";
    EXPECT_TRUE(check_version_folder(root_ / *current).has_value()) << *current;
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
  const Case cases[] = {
      {"changed file", [&] { std::ofstream(tree / "share" / "version.txt", std::ios::app) << "x"; }},
      {"unlisted file", [&] { std::ofstream(tree / "share" / "extra") << "x"; }},
      {"missing file", [&] { fs::remove(tree / "share" / "version.txt"); }},
      {"no application",
       [&] {
         fs::remove(tree / "bin" / "talvorin");
         std::ofstream(tree / "FILES.sha256", std::ios::trunc)
             << talvorin::testing::sha256_hex(file_text(tree / "share" / "version.txt")) << "  share/version.txt\n";
       }},
      {"link", [&] { fs::create_symlink("/etc/passwd", tree / "share" / "link"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talvorin::testing::make_bundle(work_.path(), "1.1.0");
    c.spoil();
    const auto out = work_.path() / "spoiled.tar.gz";
    ASSERT_EQ(std::system(("tar -czf '" + out.string() + "' -C '" + tree.string() + "' .").c_str()), 0);
    EXPECT_FALSE(install_bundle(root_, "1.1.0", span_of(file_text(out))).has_value());
    EXPECT_EQ(running(), "1.0.0");
    EXPECT_FALSE(fs::exists(root_ / "1.1.0"));
  }
  EXPECT_FALSE(install_bundle(root_, "1.1.0", span_of(std::string("not a tarball"))).has_value());
  EXPECT_FALSE(install_bundle(root_, "../1.1.0", span_of(bundles_["1.1.0"])).has_value());
  EXPECT_EQ(running(), "1.0.0");
}

// The install runs in a child that dies (SIGKILL) right after one step; what is left must
// start whole, and the next install must succeed over the leftovers.
TEST_F(InstallLayoutTest, AKillAtEveryStepLeavesTheOldOrTheNewVersionWhole) {
  const InstallStep steps[] = {InstallStep::BundleWritten, InstallStep::Unpacked, InstallStep::Checked,
                               InstallStep::Placed,        InstallStep::Linked,   InstallStep::Pruned};
  for (const auto step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove_all(root_);
    ASSERT_TRUE(install_bundle(root_, "1.0.0", span_of(bundles_["1.0.0"])).has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)install_bundle(root_, "1.1.0", span_of(bundles_["1.1.0"]), [step](InstallStep done) {
        if (done == step) ::raise(SIGKILL);
      });
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto now = running();
    EXPECT_EQ(now, step >= InstallStep::Linked ? "1.1.0" : "1.0.0");
    if (now == "1.0.0") {
      ASSERT_TRUE(install_bundle(root_, "1.1.0", span_of(bundles_["1.1.0"])).has_value());
      EXPECT_EQ(running(), "1.1.0");
    }
    EXPECT_TRUE(fs::exists(root_ / "1.0.0"));
  }
}

}  // namespace
}  // namespace talvorin::platform::updater
