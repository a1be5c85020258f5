/*
 * Checks how speech models are described, installed and recognised on disk: the built-in table and
 * its strict reader, the receipt beside a model's files, promotion from the staging folder,
 * pruning, and the witness of the compiled cache. The tests work on temporary folders, where small
 * helpers lay out a complete install from a table row without real model data. Most of them start
 * from a state that is accepted and then change one thing, so a refusal can be traced to that
 * change. The last test ties the table's speaker model to the fingerprint the voice thresholds
 * were calibrated for.
 */
#include "support/temp_folder.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "ondevice/models/compiled_cache.hpp"
#include "ondevice/models/model_install.hpp"
#include "domain/voice/policy.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/preparation_receipts.hpp"

namespace talvorin::ondevice::models {
namespace {

namespace fs = std::filesystem;
using domain::speech::ModelCapability;

using TempDir = talvorin::test_support::TempFolder;

// Replaces the file if it exists. The temporary stream closes at the end of its statement, so the
// bytes are on file before the caller's next step looks at them.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Builds the receipt that matches the row, taking the id, revision, total and file count from it.
// Tests that need a wrong receipt change a field of this one.
nlohmann::json receipt_for(const models::ModelManifest& entry) {
  return {{"modelId", entry.id},
          {"revision", entry.installation_revision()},
          {"verifiedAt", "2026-01-01T00:00:00+00:00"},
          {"totalBytes", entry.total_bytes},
          {"fileCount", entry.file_count}};
}

// Every file of the entry at its size without writing its bytes (sparse), and the receipt.
void install_sparse(const fs::path& models, const models::ModelManifest& entry) {
  const auto ready = models::model_ready_dir(models, entry);
  for (const auto& [source, file] : entry.files()) {
    // The file is created empty and closed first because resize_file needs an existing file.
    // Growing it fills it with zeros, so even the model of 2.7 GB takes hardly any space where the
    // file system supports sparse files, but the content never matches a digest.
    fs::create_directories((ready / file->path).parent_path());
    std::ofstream(ready / file->path).close();
    fs::resize_file(ready / file->path, file->size);
  }
  write(ready / "verified.json", receipt_for(entry).dump());
}

// The search looks for the first character outside the set, so npos means there is none.
// Upper-case digits fail, as does any other length.
bool lower_hex(const std::string& text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ModelManifestTest, TheBuiltInTableIsPinned) {
  const auto table = models::manifest();
  ASSERT_EQ(table.size(), 8U);
  std::uint64_t sum = 0;
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.id);
    // Comparing addresses shows that the lookup returns the table's own row and not a copy. It
    // also catches an id used twice, because one of the two rows would then get the other's
    // address.
    EXPECT_EQ(&models::manifest_entry(entry.id), &entry);
    EXPECT_FALSE(entry.license.empty());
    EXPECT_EQ(entry.repo_id, entry.sources.front().repository);
    EXPECT_TRUE(entry.pinned()) << entry.pending;
    sum += entry.total_bytes;
    for (const auto& [source, file] : entry.files()) {
      EXPECT_TRUE(lower_hex(source->revision, 40)) << source->revision;
      EXPECT_TRUE(lower_hex(file->sha256, 64)) << file->path;
      EXPECT_GT(file->size, 0U);
    }
    EXPECT_EQ(entry.installation_revision(), entry.revision);
  }
  EXPECT_EQ(models::pack_total_bytes(), sum);
  const auto& summary = models::manifest_entry(models::kSummaryId);
  // The exact total is above 2'147'483'647, so a signed 32-bit size anywhere on the way would show
  // up here.
  EXPECT_EQ(summary.total_bytes, 2'740'937'888U);  // more than 32 bits hold
  EXPECT_EQ(summary.capability(), ModelCapability::Summary);
  const auto& speaker = models::manifest_entry(models::kVoiceId);
  // One download serves two capabilities, so code that asks what a model is for has to use
  // serves() and can't assume a single answer.
  EXPECT_TRUE(speaker.serves(ModelCapability::Transcription) && speaker.serves(ModelCapability::VoiceRecognition));
  EXPECT_EQ(speaker.total_bytes, 27'684'640U);
  EXPECT_EQ(models::manifest_entry(models::kEmotionId).file_count, 3U);
  // The vocabulary model's hosting that keeps the CTC output layer.
  const auto& vocabulary = models::manifest_entry(models::kVocabularyId);
  ASSERT_EQ(vocabulary.file_count, 1U);
  EXPECT_EQ(vocabulary.files().front().second->path, "tdt_ctc-110m-q8_0.gguf");

  // A row still waiting for the hub's values is refused by name and never installed, whatever
  // lies in its folder.
  auto pending = speaker;
  // This is a copy, so the built-in table keeps its pinned row for the comparison below.
  pending.pending = "digest";
  EXPECT_EQ(models::unpinned_refusal(pending),
            "The Speaker model can't be downloaded: this version of Talvorin doesn't list its verified files yet. "
            "Install an update of Talvorin to get it.");
  TempDir models;
  install_sparse(models.path(), pending);
  // Both rows have the same files, revision and receipt, and so share one folder. The pending text
  // alone makes the first answer false and the second true.
  EXPECT_FALSE(models::is_model_installed(models.path(), pending));
  EXPECT_TRUE(models::is_model_installed(models.path(), speaker));
}

TEST(ModelManifestTest, TheTableReaderRefusesWhatIsNotExactlyATable) {
  // The smallest row the reader accepts. Each call builds a new one, so a change made for one case
  // can't leak into the next. In the nested braces, the outermost pair of "sources" and of "files"
  // makes an array with one object in it.
  const auto row = [] {
    return nlohmann::json{{"id", "m"},
                          {"name", "M"},
                          {"capabilities", {"Summary"}},
                          {"licence", "MIT"},
                          {"sources",
                           {{{"repository", "o/r"},
                             {"revision", std::string(40, 'a')},
                             {"files", {{{"path", "d/f.bin"}, {"size", 3}, {"sha256", std::string(64, 'b')}}}}}}}};
  };
  const auto table = [](std::vector<nlohmann::json> rows) {
    return nlohmann::json{{"format", 1}, {"models", rows}}.dump();
  };
  // The unchanged row has to parse, or the refusals below would prove nothing about the changes
  // they make.
  auto good = models::parse_manifest(table({row()}));
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(good->front().file_count, 1U);
  EXPECT_EQ(good->front().total_bytes, 3U);

  using Change = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* name;
    Change change;
  };
  // The explicit reference return type matters: with a deduced type the lambda would return a
  // copy, and the cases would alter that copy and leave the row valid.
  const auto files = [](nlohmann::json& r) -> nlohmann::json& { return r["sources"][0]["files"][0]; };
  const Case refused[] = {
      {"unknown key", [](nlohmann::json& r) { r["extra"] = 1; }},
      {"upper-case revision", [](nlohmann::json& r) { r["sources"][0]["revision"] = std::string(40, 'A'); }},
      {"short digest", [&](nlohmann::json& r) { files(r)["sha256"] = "abc"; }},
      {"pinned without digest", [&](nlohmann::json& r) { files(r)["sha256"] = nullptr; }},
      {"negative size", [&](nlohmann::json& r) { files(r)["size"] = -1; }},
      {"parent folder in a path", [&](nlohmann::json& r) { files(r)["path"] = "../f"; }},
      {"absolute path", [&](nlohmann::json& r) { files(r)["path"] = "/etc/f"; }},
      {"empty component", [&](nlohmann::json& r) { files(r)["path"] = "d//f"; }},
      {"query in a path", [&](nlohmann::json& r) { files(r)["path"] = "f?x=1"; }},
      {"the receipt's name", [&](nlohmann::json& r) { files(r)["path"] = "verified.json"; }},
      {"repository without owner", [](nlohmann::json& r) { r["sources"][0]["repository"] = "r"; }},
      {"unknown capability", [](nlohmann::json& r) { r["capabilities"] = {"Painting"}; }},
      {"capability twice",
       [](nlohmann::json& r) {
         // The JSON library reads this braced pair as an array of two strings. It would become an
         // object only if each element were itself a pair starting with a string.
         r["capabilities"] = {"Summary", "Summary"};
       }},
      {"empty pending", [](nlohmann::json& r) { r["pending"] = ""; }},
      {"id like a leftover", [](nlohmann::json& r) { r["id"] = "staging-m"; }},
      {"no files", [](nlohmann::json& r) { r["sources"][0]["files"] = nlohmann::json::array(); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto changed = row();
    c.change(changed);
    EXPECT_FALSE(models::parse_manifest(table({changed})).has_value());
  }
  // The row is valid on its own, as shown above, so the repeated id is what gets the table
  // refused.
  EXPECT_FALSE(models::parse_manifest(table({row(), row()})).has_value()) << "an id listed twice";
  EXPECT_FALSE(models::parse_manifest("{\"format\":2,\"models\":[]}").has_value());

  // A pending row may leave out what only the hub knows, and is then not pinned.
  auto pending = row();
  // The pending text is what allows the nulls below: the same null digest in a row without it is
  // refused as "pinned without digest".
  pending["pending"] = "digest";
  files(pending)["sha256"] = nullptr;
  files(pending)["size"] = nullptr;
  pending["sources"][0]["revision"] = nullptr;
  auto read = models::parse_manifest(table({pending}));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_FALSE(read->front().pinned());
}

TEST(ModelManifestTest, InstalledMeansReceiptAndEveryFileAtItsSize) {
  TempDir models;
  const auto& entry = models::manifest_entry(models::kSummaryId);
  const auto ready = models::model_ready_dir(models.path(), entry);
  const auto weights = ready / entry.sources.front().files.front().path;
  install_sparse(models.path(), entry);
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool installed;
  };
  // The model's files stay complete throughout and just the receipt is rewritten, so each answer
  // depends on the receipt alone. The last case holds the right number as a string and must still
  // fail, so types count as well as values.
  const Case cases[] = {
      {"complete", [](nlohmann::json&) {}, true},
      {"extra key ignored", [](nlohmann::json& r) { r["note"] = 1; }, true},
      {"no file count", [](nlohmann::json& r) { r.erase("fileCount"); }, false},
      {"other revision", [](nlohmann::json& r) { r["revision"] = "0000"; }, false},
      {"other size", [](nlohmann::json& r) { r["totalBytes"] = 1; }, false},
      {"size as text", [&](nlohmann::json& r) { r["totalBytes"] = std::to_string(entry.total_bytes); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = receipt_for(entry);
    c.change(receipt);
    write(ready / "verified.json", receipt.dump());
    EXPECT_EQ(models::is_model_installed(models.path(), entry), c.installed);
  }
  write(ready / "verified.json", receipt_for(entry).dump() + "\n  ");
  EXPECT_TRUE(models::is_model_installed(models.path(), entry)) << "white space after the object";
  write(ready / "verified.json", receipt_for(entry).dump() + "x");
  EXPECT_FALSE(models::is_model_installed(models.path(), entry)) << "text after the object";
  // Puts the valid receipt back, so that from here on the weights file alone decides the answer.
  write(ready / "verified.json", receipt_for(entry).dump());
  // The count uses file lengths and not occupied blocks, so the sparse file counts in full. The
  // receipt lies in the same folder and isn't counted.
  EXPECT_EQ(models::model_bytes_on_disk(models.path(), entry), entry.total_bytes);

  // Using the model's total as the length of one file works because this model has a single file.
  // If the row gains a second one, use the file's own size here.
  fs::resize_file(weights, entry.total_bytes - 1);
  EXPECT_FALSE(models::is_model_installed(models.path(), entry)) << "one byte short";
  // The right size is restored first, which leaves the link as the one remaining reason for the
  // refusal below.
  fs::resize_file(weights, entry.total_bytes);
  const auto copy = models.path() / "copy.gguf";
  fs::rename(weights, copy);
  // Following the link would find a file of exactly the right size, so the check has to look at
  // the link itself.
  fs::create_symlink(copy, weights);
  EXPECT_FALSE(models::is_model_installed(models.path(), entry)) << "a link to a correct copy";
}

TEST(ModelManifestTest, StagedBytesCountEachFileUpToItsSize) {
  TempDir models;
  const auto& entry = models::manifest_entry(models::kVoiceActivityId);
  const auto staged = models::model_partial_dir(models.path(), entry) / entry.sources.front().files.front().path;
  write(staged, std::string(1000, 'x'));
  // This file isn't listed in the row, so its 5000 bytes are left out and the count stays at 1000.
  write(models::model_partial_dir(models.path(), entry) / "stray.bin", std::string(5000, 'x'));
  EXPECT_EQ(models::model_bytes_on_disk(models.path(), entry), 1000U);
  EXPECT_EQ(models::bytes_on_disk(models.path()), 1000U);
  // Ten bytes too many are cut off at the listed size, so a staged file that has grown too long
  // can't push the count past the model's total.
  fs::resize_file(staged, entry.total_bytes + 10);
  EXPECT_EQ(models::model_bytes_on_disk(models.path(), entry), entry.total_bytes);
}

TEST(ModelManifestTest, PruneRemovesLeftoversAndUnknownModels) {
  TempDir models;
  const std::string summary(models::kSummaryId);
  // The first three paths must go: a loose leftover file, a hidden leftover folder and a folder
  // whose name is no id in the table. The last two stay: an unrelated file, and another revision
  // under an id the table knows.
  write(models.path() / "staging-x", "x");
  write(models.path() / ".staging-y/file", "y");
  write(models.path() / "old-model/rev/file", "z");
  write(models.path() / "notes.txt", "keep");
  write(models.path() / summary / "old-rev/file", "keep");
  models::prune_superseded(models.path());
  EXPECT_FALSE(fs::exists(models.path() / "staging-x"));
  EXPECT_FALSE(fs::exists(models.path() / ".staging-y"));
  EXPECT_FALSE(fs::exists(models.path() / "old-model"));
  EXPECT_TRUE(fs::exists(models.path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(models.path() / summary / "old-rev/file"));
}

TEST(VerifiedReceiptTest, WrittenPrettyAndReadStrictly) {
  // The total is above 4'294'967'296, so a 32-bit value on the way to or from the text would
  // change it.
  const models::VerifiedReceipt receipt{"m", "rev", "2026-12-17T12:00:00.5+00:00", 5'000'000'000, 2};
  // The text is compared exactly, so key order, the two-space indent and the missing final newline
  // are all part of the format.
  EXPECT_EQ(models::receipt_text(receipt),
            "{\n  \"modelId\": \"m\",\n  \"revision\": \"rev\",\n  \"verifiedAt\": \"2026-12-17T12:00:00.5+00:00\",\n"
            "  \"totalBytes\": 5000000000,\n  \"fileCount\": 2\n}");
  EXPECT_EQ(models::parse_receipt(models::receipt_text(receipt)), receipt);
  const std::string refused[] = {
      "[]",
      R"({"modelId":"m","revision":"rev","verifiedAt":"t","totalBytes":1})",
      R"({"modelId":"m","revision":"rev","verifiedAt":"t","totalBytes":-1,"fileCount":1})",
      R"({"modelId":"m","revision":"rev","verifiedAt":"t","totalBytes":1.5,"fileCount":1})",
      R"({"modelId":1,"revision":"rev","verifiedAt":"t","totalBytes":1,"fileCount":1})",
      R"({"modelId":"m","revision":"rev","verifiedAt":null,"totalBytes":1,"fileCount":1})",
      R"({"modelId":"m","revision":"rev","verifiedAt":"t","totalBytes":1,"fileCount":1} {})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(models::parse_receipt(text).has_value());
  }
}

TEST(VerifiedReceiptTest, PromotionReplacesTheReadyFolderInOneRename) {
  TempDir models;
  const auto& entry = models::manifest_entry(models::kVoiceActivityId);
  const auto ready = models::model_ready_dir(models.path(), entry);
  const auto staging = models::model_partial_dir(models.path(), entry);
  const auto& file = entry.sources.front().files.front();
  // Gives the ready folder something to lose: this file must be gone afterwards, which shows that
  // the folder is replaced and not merged with the staged one.
  write(ready / "old.bin", "previous");
  write(staging / file.path, "");
  // The staged file has the listed size but holds zeros, so this test relies on promotion not
  // comparing digests.
  fs::resize_file(staging / file.path, file.size);
  ASSERT_TRUE(models::promote(models.path(), entry).has_value());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(ready / "old.bin"));
  fs::path replaced = ready;
  // Appending with += extends the last name and gives a sibling of the ready folder, where /=
  // would give a path inside it.
  replaced += ".replaced";
  EXPECT_FALSE(fs::exists(replaced));
  EXPECT_TRUE(models::is_model_installed(models.path(), entry));
  // Nothing in this test writes a receipt, so the one read here comes from the promotion.
  const auto receipt = models::read_receipt(ready);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->model_id, entry.id);
  EXPECT_TRUE(receipt->verified_at.ends_with("+00:00")) << receipt->verified_at;
  struct stat info {};
  ASSERT_EQ(::stat((ready / "verified.json").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // Without a staging folder the promotion fails and the ready folder stays.
  const auto again = models::promote(models.path(), entry);
  // The first promotion used up the staging folder, so this call has nothing to promote and must
  // fail before it touches the installed model.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(models::is_model_installed(models.path(), entry));
}

TEST(CompiledCacheTest, HealthAgainstTheWitness) {
  TempDir root;
  const std::string ns = "6.1.0-test";
  write(root.path() / ns / "encoder/model.bundle/weights", "w");
  fs::create_directories(root.path() / ns / "encoder/empty.bundle");
  const auto witness = compiled_cache::capture(root.path(), ns);
  ASSERT_TRUE(witness.has_value());
  // Paths in the witness are relative to the cache root and begin with the namespace. The bundle
  // folder without files isn't recorded.
  EXPECT_EQ(witness->bundles, std::vector<std::string>{ns + "/encoder/model.bundle"});
  EXPECT_EQ(compiled_cache::CacheWitness::from_json(witness->to_json()), *witness);

  using compiled_cache::CacheHealth;
  EXPECT_EQ(compiled_cache::health(root.path(), ns, *witness), CacheHealth::Healthy);
  EXPECT_EQ(compiled_cache::health(root.path(), "6.2.0-new", *witness), CacheHealth::NeedsRepair);
  // Stands for a temporary name, a step to the parent folder, an absolute path, a bundle directly
  // under the namespace, and a bundle that exists but is empty.
  const std::vector<std::string> bad_paths = {ns + "/encoder/x.tmp.1.bundle", ns + "/../model.bundle",
                                              "/abs/a/b.bundle", ns + "/model.bundle", ns + "/encoder/empty.bundle"};
  for (const auto& path : bad_paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(compiled_cache::health(root.path(), ns, compiled_cache::CacheWitness{ns, {path}}),
              CacheHealth::NeedsRepair);
  }
  // A witness that lists no bundles needs repair, while having no witness at all, as in the last
  // check on this root, counts as healthy. Callers must keep the two apart.
  EXPECT_EQ(compiled_cache::health(root.path(), ns, compiled_cache::CacheWitness{ns, {}}), CacheHealth::NeedsRepair);
  EXPECT_EQ(compiled_cache::health(root.path() / "gone", ns, *witness), CacheHealth::NeedsRepair);
  EXPECT_EQ(compiled_cache::health(root.path(), ns, std::nullopt), CacheHealth::Healthy);

  TempDir linked;
  fs::create_directory_symlink(root.path(), linked.path() / "cache");
  // The same cache is healthy when reached directly. Through a linked root the answer is Unknown,
  // which is neither healthy nor a call for repair.
  EXPECT_EQ(compiled_cache::health(linked.path() / "cache", ns, *witness), CacheHealth::Unknown);
}

}  // namespace
}  // namespace talvorin::ondevice::models

// Recognition and the voice check judge voices with thresholds measured on one speaker model: a
// new row for it in the built-in table must come with thresholds measured again.
TEST(ModelTableTest, TheSpeakerModelIsTheOneTheVoiceThresholdsHoldFor) {
  // Updating the calibrated fingerprint alone would make this pass with thresholds that belong to
  // the former model, so change both together.
  EXPECT_EQ(talvorin::ondevice::models::voice_fingerprint(), talvorin::domain::voice::kCalibratedFingerprint);
}
