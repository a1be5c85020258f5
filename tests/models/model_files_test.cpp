/*
 * Checks installed models, the compiled cache and the preparation receipts against files written
 * into temporary folders. The manifest tests put receipts and staged bytes in place by hand, then
 * ask what counts as installed, how many bytes are on disk and what pruning removes. The cache
 * test captures a witness of the bundles on disk and judges good, malformed and missing ones
 * against it. The receipt tests share a fixture that points HOME at a temporary folder, so the
 * cache root resolves below it, and they follow a receipt from its writing to the loss of the
 * bundle it witnessed.
 */
#include "support/temp_folder.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "models/compiled_cache.hpp"
#include "models/model_manifest.hpp"
#include "models/preparation_receipts.hpp"

namespace talvorin::speech {
namespace {

namespace fs = std::filesystem;
using domain::speech::ModelCapability;

using TempDir = talvorin::test_support::TempFolder;

// Replaces a file that is already there. The stream is a temporary that closes at the end of its
// statement, so the text can be read back as soon as this returns.
void write(const fs::path& file, const std::string& text) {
  // An output stream creates the file but not its folders.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Takes its values from the manifest entry itself, so the unchanged receipt always matches and a
// case fails only through the one key it alters.
nlohmann::json receipt_for(const models::ModelManifest& entry) {
  return {{"modelId", entry.id},
          {"revision", entry.installation_revision()},
          {"verifiedAt", "2026-01-01T00:00:00+00:00"},
          {"totalBytes", entry.total_bytes},
          {"fileCount", entry.file_count}};
}

TEST(ModelManifestTest, InstalledCheckReadsTheVerifiedReceipt) {
  TempDir models;
  const auto& entry = models::manifest_entry(models::kSummaryId);
  const auto file = models::model_ready_dir(models.path(), entry) / "verified.json";
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool installed;
  };
  const Case cases[] = {
      {"complete", [](nlohmann::json&) {}, true},
      {"extra key ignored", [](nlohmann::json& r) { r["note"] = 1; }, true},
      {"no file count", [](nlohmann::json& r) { r.erase("fileCount"); }, false},
      {"other revision", [](nlohmann::json& r) { r["revision"] = "0000"; }, false},
      {"other size", [](nlohmann::json& r) { r["totalBytes"] = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = receipt_for(entry);
    c.change(receipt);
    // Overwrites the receipt of the previous case, so the cases do not add up.
    write(file, receipt.dump());
    EXPECT_EQ(models::is_model_installed(models.path(), entry), c.installed);
  }
  // The last case left the summary model with a wrong size and no other model has a receipt, so
  // the pack is incomplete.
  EXPECT_FALSE(models::is_pack_installed(models.path()));
  for (const auto& each : models::manifest()) {
    write(models::model_ready_dir(models.path(), each) / "verified.json", receipt_for(each).dump());
  }
  EXPECT_TRUE(models::is_pack_installed(models.path()));
  // Only the small receipts were written, no model data: an installed model counts with its
  // manifest size, not with the size of its files.
  EXPECT_EQ(models::bytes_on_disk(models.path()), models::kPackTotalBytes);
}

TEST(ModelManifestTest, StagedBytesCountUpToTheModelSize) {
  TempDir models;
  const auto& voice = models::manifest_entry(models::kVoiceId);
  // There is no receipt here, so the count comes from the staged files, including those in
  // subfolders.
  write(models::model_partial_dir(models.path(), voice) / "a/weights.bin", std::string(1000, 'x'));
  EXPECT_EQ(models::model_bytes_on_disk(models.path(), voice), 1000U);
  EXPECT_EQ(models::bytes_on_disk(models.path()), 1000U);
  EXPECT_EQ(models::manifest_entry(models::kEmotionId).installation_revision().size(), 81U);
}

TEST(ModelManifestTest, PruneRemovesLeftoversAndUnknownModels) {
  TempDir models;
  write(models.path() / "staging-x", "x");
  write(models.path() / ".staging-y/file", "y");
  write(models.path() / "old-model/rev/file", "z");
  write(models.path() / "notes.txt", "keep");
  // An old revision below summary-model stays while old-model goes as a whole; a loose file such
  // as notes.txt stays too.
  write(models.path() / "summary-model/old-rev/file", "keep");
  models::prune_superseded(models.path());
  EXPECT_FALSE(fs::exists(models.path() / "staging-x"));
  EXPECT_FALSE(fs::exists(models.path() / ".staging-y"));
  EXPECT_FALSE(fs::exists(models.path() / "old-model"));
  EXPECT_TRUE(fs::exists(models.path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(models.path() / "summary-model/old-rev/file"));
}

TEST(CompiledCacheTest, HealthAgainstTheWitness) {
  TempDir root;
  const std::string ns = "6.1.0-test";
  write(root.path() / ns / "encoder/model.bundle/weights", "w");
  // A bundle folder without content must not enter the witness, so the capture below lists
  // model.bundle alone.
  fs::create_directories(root.path() / ns / "encoder/empty.bundle");
  const auto witness = compiled_cache::capture(root.path(), ns);
  ASSERT_TRUE(witness.has_value());
  EXPECT_EQ(witness->bundles, std::vector<std::string>{ns + "/encoder/model.bundle"});
  EXPECT_EQ(compiled_cache::CacheWitness::from_json(witness->to_json()), *witness);

  using compiled_cache::CacheHealth;
  EXPECT_EQ(compiled_cache::health(root.path(), ns, *witness), CacheHealth::Healthy);
  EXPECT_EQ(compiled_cache::health(root.path(), "6.2.0-new", *witness), CacheHealth::NeedsRepair);
  // Paths a witness must not pass with: a temporary name, a step to the parent, an absolute path,
  // a bundle directly below the namespace, and a bundle that exists but is empty.
  const std::vector<std::string> bad_paths = {ns + "/encoder/x.tmp.1.bundle", ns + "/../model.bundle",
                                              "/abs/a/b.bundle", ns + "/model.bundle", ns + "/encoder/empty.bundle"};
  for (const auto& path : bad_paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(compiled_cache::health(root.path(), ns, compiled_cache::CacheWitness{ns, {path}}),
              CacheHealth::NeedsRepair);
  }
  // A witness that names no bundle needs repair, whereas having no witness at all, as two checks
  // further down, counts as healthy.
  EXPECT_EQ(compiled_cache::health(root.path(), ns, compiled_cache::CacheWitness{ns, {}}), CacheHealth::NeedsRepair);
  EXPECT_EQ(compiled_cache::health(root.path() / "gone", ns, *witness), CacheHealth::NeedsRepair);
  EXPECT_EQ(compiled_cache::health(root.path(), ns, std::nullopt), CacheHealth::Healthy);

  TempDir linked;
  fs::create_directory_symlink(root.path(), linked.path() / "cache");
  // The link leads to the same healthy cache, yet a root that is itself a symlink is not judged.
  EXPECT_EQ(compiled_cache::health(linked.path() / "cache", ns, *witness), CacheHealth::Unknown);
}

class ReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", cache.path().c_str(), 1);
    // HOME must be set before this call, or the root would lie in the real home folder.
    root = *compiled_cache::cache_root();
    release = *compiled_cache::kernel_release();
  }
  TempDir cache;
  TempDir models;
  fs::path root;
  std::string release;
};

TEST_F(ReceiptTest, SpeechReceiptWitnessesTheCompiledCache) {
  EXPECT_EQ(root, cache.path() / ".cache/app.talvorin.speech");
  // The bundle has to exist before the receipt is written, since the receipt witnesses what is on
  // disk at that moment.
  write(root / release / "bundlecache/model.bundle/weights", "w");
  const auto speech = receipts::CapabilityPreparation::current(ModelCapability::Transcription).value();
  EXPECT_FALSE(speech.is_prepared(models.path()));
  // Without a receipt there is nothing to repair, only something not yet prepared.
  EXPECT_FALSE(receipts::cached_repair_needed(models.path()));
  ASSERT_TRUE(speech.write(models.path(), {{"asrLoadMs", 3}}).has_value());
  EXPECT_TRUE(speech.is_prepared(models.path()));
  EXPECT_TRUE(receipts::profile_matches(models.path()));
  EXPECT_FALSE(receipts::cached_repair_needed(models.path()));
  struct stat info {};
  ASSERT_EQ(::stat((models.path() / "prepared.json").c_str(), &info), 0);
  // The mask drops the file type bits of st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  fs::remove_all(root / release / "bundlecache/model.bundle");
  EXPECT_TRUE(receipts::cached_repair_needed(models.path()));
  EXPECT_FALSE(speech.is_prepared(models.path()));
  // Losing the bundle spoils the preparation but not the profile, which is why the runtime load
  // can still be recorded below.
  EXPECT_TRUE(receipts::profile_matches(models.path()));

  ASSERT_TRUE(receipts::record_runtime_load(models.path(), {{"loadMs", 5}}).has_value());
  std::ifstream in(models.path() / "prepared.json");
  EXPECT_EQ(nlohmann::json::parse(in)["runtimeLoad"]["loadMs"], 5);
}

TEST_F(ReceiptTest, ReceiptOfAnotherProfileCountsForNothing) {
  auto receipt = receipts::current_profile();
  // One differing key is enough to make it another profile.
  receipt["computeUnits"] = "cpuAndNeuralEngine";
  write(models.path() / "prepared.json", nlohmann::json{{"profile", receipt}}.dump());
  write(models.path() / "prepared-summary.json", "not json");
  EXPECT_FALSE(receipts::profile_matches(models.path()));
  EXPECT_FALSE(receipts::cached_repair_needed(models.path()));
  EXPECT_FALSE(receipts::CapabilityPreparation::current(ModelCapability::Summary)->is_prepared(models.path()));
  // Reports success although it leaves the foreign receipt without a runtimeLoad entry.
  ASSERT_TRUE(receipts::record_runtime_load(models.path(), {{"loadMs", 5}}).has_value());
  std::ifstream in(models.path() / "prepared.json");
  EXPECT_FALSE(nlohmann::json::parse(in).contains("runtimeLoad"));
}

}  // namespace
}  // namespace talvorin::speech
