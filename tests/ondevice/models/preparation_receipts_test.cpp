// The preparation receipts on real files: the speech receipt's layout and checks, what makes a
// receipt stale and what does not, the strict reading rules, the runtime-load record, and the
// output checks and sentences of every capability's write.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ondevice/models/compiled_cache.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/preparation_receipts.hpp"
#include "support/temp_folder.hpp"

namespace talvorin::ondevice::models::receipts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened comes back as an empty string, not as an error. Comparisons of two
// reads therefore only mean something when the file is known to exist.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders and replaces any earlier content. The stream is a temporary, so it is
// flushed and closed by the end of the statement and the next read sees the full text.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// All three compute-unit fields get the same value because a speech write is refused when even one
// of them differs from the expected profile. The two durations are parameters so a test can tell
// one load from another.
worker_codec::LoadTimings cpu_timings(std::uint64_t asr = 7, std::uint64_t diarizer = 5) {
  worker_codec::LoadTimings t;
  t.compute_units = t.encoder_compute_units = t.live_encoder_compute_units = "cpuOnly";
  t.asr_load_ms = asr;
  t.diarizer_load_ms = diarizer;
  return t;
}

// Each test gets its own fixture with two separate folders. The worker file and any compiled cache
// live in one and the receipts in the other, so a test can assert that the models folder is still
// empty.
class ReceiptTest : public ::testing::Test {
 protected:
  // The worker needs real content on disk because the speech receipt records its SHA-256 as
  // sidecarSha256.
  void SetUp() override { write_text(worker, "worker bytes"); }

  // Leaving out the cache location means the cache state is unknown, which is different from a
  // cache that was looked for and lost. A failure to gather the inputs surfaces at value() and not
  // as a test expectation.
  CapabilityPreparation current(ModelCapability capability,
                                std::optional<compiled_cache::CacheLocation> cache = std::nullopt) {
    return CapabilityPreparation::current(capability, worker, std::move(cache)).value();
  }
  // Valid for the transcription capability only: std::get throws if the variant holds the inputs
  // of another one. The result is a reference, so the preparation has to outlive its use.
  const PreparationInputs& speech(const CapabilityPreparation& preparation) {
    return std::get<PreparationInputs>(preparation.inputs());
  }
  json speech_receipt() { return json::parse(read_text(models.path() / "prepared.json")); }
  // Plain json keeps its keys sorted, so the rewritten file has another key order than the one
  // write() produced. Cases that stay prepared after a rewrite thus also show that reading does
  // not depend on order.
  void rewrite_speech_receipt(const std::function<void(json&)>& change) {
    auto receipt = speech_receipt();
    change(receipt);
    write_text(models.path() / "prepared.json", receipt.dump(2));
  }

  talvorin::test_support::TempFolder folder;
  talvorin::test_support::TempFolder models;
  // Initialised from folder, so it must stay declared after it; members are built in declaration
  // order.
  fs::path worker = folder.path() / "talvorin-speech";
};

TEST_F(ReceiptTest, NothingCountsWithoutReceipts) {
  for (const auto capability : {ModelCapability::Transcription, ModelCapability::MoodAnalysis, ModelCapability::Summary,
                                ModelCapability::SearchAndLearning, ModelCapability::VoiceRecognition}) {
    EXPECT_FALSE(current(capability).is_prepared(models.path()));
  }
  // Taken by value on purpose: speech() returns a reference, and the preparation it is drawn from
  // is a temporary that ends with this statement.
  const auto inputs = speech(current(ModelCapability::Transcription));
  EXPECT_FALSE(inputs.profile_matches(models.path()));
  // With no receipt there is nothing that was once prepared, so the answer is "not prepared" and
  // not "needs repair".
  EXPECT_FALSE(cached_repair_needed(models.path(), std::nullopt));
  // Recording a load without a receipt succeeds but must not create one. A file made here would
  // hold a load with no preparation behind it, so the folder has to stay empty.
  ASSERT_TRUE(record_runtime_load(models.path(), cpu_timings()).has_value());
  EXPECT_TRUE(fs::is_empty(models.path()));
}

TEST_F(ReceiptTest, SpeechReceiptRecordsTheInputsInItsOrder) {
  // This folder does not exist yet; write() has to create it, and the mode checks below cover both
  // the new folder and the file in it.
  const fs::path missing = models.path() / "models";
  const auto preparation = current(ModelCapability::Transcription);
  ASSERT_TRUE(preparation.write(missing, PreparedEngine{cpu_timings(), 11}).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(missing.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: owner only for the
  // folder, and owner read and write for the file.
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat((missing / "prepared.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  const std::string text = read_text(missing / "prepared.json");
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the keys as they stand in the file. Plain json would sort them, and the
  // order check below would no longer test the writer.
  const auto receipt = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : receipt.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"lastRuntimeLoad", "cacheWitness", "preparationRecipe", "parakeetRevision",
                                            "liveRevision", "diarizerRevision", "ctcRevision", "voiceActivityRevision",
                                            "speechEngineVersion", "osVersion", "kernelBuild", "computeUnits",
                                            "encoderComputeUnits", "liveEncoderComputeUnits", "sidecarSha256",
                                            "asrLoadMs", "diarizerLoadMs", "warmupMs", "preparedAt"}));
  // Absent optional values are written as explicit nulls, so the keys are present even on a first
  // write without a cache.
  EXPECT_TRUE(receipt["lastRuntimeLoad"].is_null());
  EXPECT_TRUE(receipt["cacheWitness"].is_null());
  EXPECT_EQ(receipt["parakeetRevision"], manifest_entry(kTranscriptionId).installation_revision());
  EXPECT_EQ(receipt["sidecarSha256"], sha256_file(worker).value());
  EXPECT_EQ(receipt["warmupMs"], 11);
  EXPECT_EQ(receipt["computeUnits"], "cpuOnly");
  EXPECT_TRUE(receipt["preparedAt"].get<std::string>().ends_with("+00:00"));
  // Our engines keep no compiled cache: the receipt counts as prepared and needs no repair.
  EXPECT_TRUE(preparation.is_prepared(missing));
  EXPECT_FALSE(cached_repair_needed(missing, compiled_cache::speech_cache_location()));

  // Only one of the three unit fields departs from the expected profile, which is enough for a
  // refusal. The final comparison shows that the check runs before the file is touched: the
  // earlier receipt survives unchanged.
  auto other = cpu_timings();
  other.live_encoder_compute_units = "all";
  const auto refused = preparation.write(missing, PreparedEngine{other, 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The speech engine used an unexpected compute profile.");
  EXPECT_EQ(read_text(missing / "prepared.json"), text);
}

TEST_F(ReceiptTest, WitnessedCacheLostNeedsRepair) {
  const compiled_cache::CacheLocation cache{folder.path() / "cache", "ns1"};
  // Writing one file inside also creates the model.bundle folder, which is what the witness will
  // list.
  write_text(cache.root / "ns1/encoder/model.bundle/weights", "w");
  const auto preparation = current(ModelCapability::Transcription, cache);
  ASSERT_TRUE(preparation.write(models.path(), PreparedEngine{cpu_timings(), 1}).has_value());
  // The witness stores the namespace of the cache location as osBuild and each bundle as a path
  // relative to the cache root, so root "cache" and namespace "ns1" give
  // "ns1/encoder/model.bundle".
  EXPECT_EQ(speech_receipt()["cacheWitness"], (json{{"osBuild", "ns1"}, {"bundles", {"ns1/encoder/model.bundle"}}}));
  EXPECT_TRUE(preparation.is_prepared(models.path()));
  EXPECT_FALSE(cached_repair_needed(models.path(), cache));

  // Losing the bundle changes none of the recorded inputs. The profile therefore still matches
  // while is_prepared turns false, and that combination is what marks a repair as opposed to a
  // stale receipt.
  fs::remove_all(cache.root / "ns1/encoder/model.bundle");
  EXPECT_FALSE(preparation.is_prepared(models.path()));
  EXPECT_TRUE(speech(preparation).profile_matches(models.path()));
  EXPECT_TRUE(cached_repair_needed(models.path(), cache));
  // Without a cache location the state is unknown, which counts as prepared.
  EXPECT_TRUE(current(ModelCapability::Transcription).is_prepared(models.path()));
  EXPECT_FALSE(cached_repair_needed(models.path(), std::nullopt));
}

TEST_F(ReceiptTest, AnyChangedInputMakesTheSpeechReceiptStale) {
  const auto preparation = current(ModelCapability::Transcription);
  ASSERT_TRUE(preparation.write(models.path(), PreparedEngine{cpu_timings(), 1}).has_value());
  // Kept as the untouched starting point; it is written back before each case so that changes do
  // not add up.
  const std::string written = read_text(models.path() / "prepared.json");
  struct Case {
    const char* key;
    json value;
    bool still_prepared;
  };
  // The first eight entries are inputs that must match the current system. The last four are
  // information only: another worker digest, a different duration or date, and an unknown
  // top-level key leave the receipt valid.
  const std::vector<Case> cases{
      {"parakeetRevision", "0000000000000000000000000000000000000000", false},
      {"voiceActivityRevision", "old", false},
      {"diarizerRevision", "old", false},
      {"speechEngineVersion", "0.18.2", false},
      {"kernelBuild", "", false},
      {"osVersion", "debian 11", false},
      {"computeUnits", "all", false},
      {"preparationRecipe", 2, false},
      {"sidecarSha256", std::string(64, '0'), true},
      {"warmupMs", 99999, true},
      {"preparedAt", "2020-01-01T00:00:00+00:00", true},
      {"somethingNew", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    write_text(models.path() / "prepared.json", written);
    rewrite_speech_receipt([&](json& receipt) { receipt[c.key] = c.value; });
    EXPECT_EQ(preparation.is_prepared(models.path()), c.still_prepared);
    // No cache location is in play here, so both questions depend on the inputs alone and must
    // give the same answer.
    EXPECT_EQ(speech(preparation).profile_matches(models.path()), c.still_prepared);
  }
}

TEST_F(ReceiptTest, MalformedReceiptsReadAsAbsent) {
  const auto preparation = current(ModelCapability::Transcription);
  ASSERT_TRUE(preparation.write(models.path(), PreparedEngine{cpu_timings(), 1}).has_value());
  const std::string written = read_text(models.path() / "prepared.json");
  const fs::path file = models.path() / "prepared.json";
  // Both helpers start again from the written text, so each malformed receipt differs from a valid
  // one in a single point.
  const auto without = [&](const char* key) {
    auto receipt = json::parse(written);
    receipt.erase(key);
    return receipt.dump();
  };
  const auto with = [&](const char* key, json value) {
    auto receipt = json::parse(written);
    receipt[key] = std::move(value);
    return receipt.dump();
  };
  // Readable: both optional keys left out.
  auto optional_gone = json::parse(written);
  optional_gone.erase("lastRuntimeLoad");
  optional_gone.erase("cacheWitness");
  write_text(file, optional_gone.dump());
  EXPECT_TRUE(preparation.is_prepared(models.path()));

  // The repeated key case drops the opening brace of the valid text and puts a second warmupMs in
  // front; a parser that keeps the last value would accept it. The wide recipe is 2^32, one more
  // than 32 bits can hold, and would become 0 if narrowed. The extra key sits inside the witness,
  // where it is refused, although the top level ignores unknown keys.
  const std::vector<std::pair<std::string, std::string>> unreadable{
      {"trailing text", written + " x"},
      {"repeated key", "{\"warmupMs\": 1, " + written.substr(1)},
      {"negative duration", with("warmupMs", -1)},
      {"unknown compute units", with("encoderComputeUnits", "gpu")},
      {"missing key", without("kernelBuild")},
      {"recipe too wide", with("preparationRecipe", 4294967296)},
      {"witness with an extra key", with("cacheWitness", {{"osBuild", "a"}, {"bundles", json::array()}, {"x", 1}})},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const auto& [what, text] : unreadable) {
    SCOPED_TRACE(what);
    write_text(file, text);
    // Checked at both levels: the reader yields no value, and is_prepared turns that into a plain
    // "no" instead of passing a failure on.
    EXPECT_FALSE(read_prepared_receipt(file).has_value());
    EXPECT_FALSE(preparation.is_prepared(models.path()));
  }
}

TEST_F(ReceiptTest, RuntimeLoadReplacesOnlyItsOwnRecord) {
  const compiled_cache::CacheLocation cache{folder.path() / "cache", "ns1"};
  write_text(cache.root / "ns1/encoder/model.bundle/weights", "w");
  ASSERT_TRUE(current(ModelCapability::Transcription, cache)
                  .write(models.path(), PreparedEngine{cpu_timings(), 1})
                  .has_value());
  // An unknown key is readable but has no place in the typed receipt, so it serves as a marker: it
  // disappears once the file has been decoded and encoded again.
  rewrite_speech_receipt([](json& receipt) { receipt["ignored"] = true; });
  const auto before = read_prepared_receipt(models.path() / "prepared.json").value();

  // The durations differ from the defaults of 7 and 5, so the values read back can only come from
  // this call.
  ASSERT_TRUE(record_runtime_load(models.path(), cpu_timings(16'000, 3)).has_value());
  const auto after = read_prepared_receipt(models.path() / "prepared.json").value();
  ASSERT_TRUE(after.last_runtime_load.has_value());
  EXPECT_EQ(after.last_runtime_load->asr_load_ms, 16'000U);
  EXPECT_EQ(after.last_runtime_load->diarizer_load_ms, 3U);
  EXPECT_EQ(after.cache_witness, before.cache_witness);
  EXPECT_EQ(after.prepared_at, before.prepared_at);
  EXPECT_FALSE(speech_receipt().contains("ignored"));
  // With the new load cleared, the receipt must encode exactly like the one from before. Comparing
  // encodings covers each written field at once, including those not checked by name above.
  auto expected = after;
  expected.last_runtime_load.reset();
  auto before_without_load = before;
  EXPECT_EQ(encode(expected), encode(before_without_load));

  // A receipt of another system is left byte for byte.
  rewrite_speech_receipt([](json& receipt) { receipt["kernelBuild"] = "an older kernel"; });
  const std::string stale = read_text(models.path() / "prepared.json");
  // A mismatch is reported as success and simply skipped. The load time differs from the previous
  // 16,000, so an unwanted write would show up in the text.
  ASSERT_TRUE(record_runtime_load(models.path(), cpu_timings(20'000, 3)).has_value());
  EXPECT_EQ(read_text(models.path() / "prepared.json"), stale);
}

TEST_F(ReceiptTest, EachCapabilityChecksItsOutputBeforeWriting) {
  const auto mood = current(ModelCapability::MoodAnalysis);
  const auto summary = current(ModelCapability::Summary);
  const auto search = current(ModelCapability::SearchAndLearning);
  const auto voice = current(ModelCapability::VoiceRecognition);
  // These four receipts are also the starting state for the refusals below, which check that a
  // refused write leaves them alone.
  ASSERT_TRUE(mood.write(models.path(), worker_codec::EmotionPreparation{1, 2, 3, "cpuOnly", "cpu"}).has_value());
  ASSERT_TRUE(summary.write(models.path(), SummaryWarmup{5, 6, 7, 8}).has_value());
  ASSERT_TRUE(search.write(models.path(), SearchWarmup{1, 1, 1, 2, 3, 4}).has_value());
  ASSERT_TRUE(voice.write(models.path(), VoiceWarmup{1, 9, 10}).has_value());
  for (const auto* prepared : {&mood, &summary, &search, &voice}) EXPECT_TRUE(prepared->is_prepared(models.path()));
  EXPECT_TRUE(fs::exists(models.path() / "prepared-mood.json"));
  // The emotion receipt names its model by the revision of the first source in the manifest entry,
  // as a list with one element.
  EXPECT_EQ(read_emotion_receipt(models.path() / "prepared-mood.json")->inputs.profile.source_revisions,
            std::vector<std::string>{manifest_entry(kEmotionId).sources.front().revision});
  // kvBits is written as null; a number in its place makes the summary receipt stale, as the rules
  // test below shows.
  EXPECT_TRUE(json::parse(read_text(models.path() / "prepared-summary.json"))["profile"]["kvBits"].is_null());

  struct Refusal {
    // Points at a local of the test, so the table must not outlive the preparations it refers to.
    const CapabilityPreparation* preparation;
    PreparedCapability prepared;
    std::string message;
  };
  // A search warm-up has to begin with 1 and 1: a 2 in the first place or a 0 in the second is
  // refused, and so is a voice warm-up that begins with 0. The last entry hands a voice result to
  // the summary preparation, which is caught by the type held in the variant.
  const std::vector<Refusal> refusals{
      {&mood, worker_codec::EmotionPreparation{1, 2, 3, "cpuAndGPU", "gpu"},
       "The emotion engine used an unexpected compute profile."},
      {&search, SearchWarmup{2, 1}, "Search preparation did not complete. Try again."},
      {&search, SearchWarmup{1, 0}, "Search preparation did not complete. Try again."},
      {&voice, VoiceWarmup{0}, "Voice recognition preparation did not complete. Try again."},
      {&summary, VoiceWarmup{1}, "The preparation capability does not match."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    const fs::path file = models.path() / receipt_name(r.preparation->capability());
    const std::string before = read_text(file);
    const auto written = r.preparation->write(models.path(), r.prepared);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), r.message);
    EXPECT_EQ(read_text(file), before);
  }

  // A file that cannot be written gives the capability's own sentence.
  talvorin::test_support::TempFolder blocked;
  // These results all pass the output checks, even the summary with default values, so the failure
  // can only come from recording the file.
  for (const auto& [preparation, prepared, message] :
       std::vector<std::tuple<const CapabilityPreparation*, PreparedCapability, std::string>>{
           {&mood, worker_codec::EmotionPreparation{1, 2, 3, "cpuOnly", "cpu"},
            "Could not record emotion preparation."},
           {&summary, SummaryWarmup{}, "Could not record summary preparation."},
           {&search, SearchWarmup{1, 1}, "Could not record search preparation."},
           {&voice, VoiceWarmup{1}, "Could not record voice recognition preparation."},
       }) {
    // A folder under the receipt's own name makes the write fail whatever the user's permissions
    // are; a read-only folder would not stop a test run as root.
    fs::create_directories(blocked.path() / receipt_name(preparation->capability()));
    const auto written = preparation->write(blocked.path(), prepared);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), message);
  }
}

TEST_F(ReceiptTest, OtherReceiptsFollowTheirOwnRules) {
  const auto mood = current(ModelCapability::MoodAnalysis);
  const auto summary = current(ModelCapability::Summary);
  const auto search = current(ModelCapability::SearchAndLearning);
  const auto voice = current(ModelCapability::VoiceRecognition);
  ASSERT_TRUE(mood.write(models.path(), worker_codec::EmotionPreparation{1, 2, 3, "cpuOnly", "cpu"}).has_value());
  ASSERT_TRUE(summary.write(models.path(), SummaryWarmup{5, 6, 7, 8}).has_value());
  ASSERT_TRUE(search.write(models.path(), SearchWarmup{1, 1}).has_value());
  ASSERT_TRUE(voice.write(models.path(), VoiceWarmup{1}).has_value());
  struct Case {
    const char* what;
    const CapabilityPreparation* preparation;
    std::function<void(json&)> change;
    bool still_prepared;
  };
  // Strictness differs by receipt. An extra key is refused in the mood report, at the top level of
  // the search receipt and in the search and voice profiles, but tolerated in the summary profile.
  // A missing kvBits counts the same as null, while 4 is a mismatch. 256 must fail too: cut down
  // to eight bits it would become 0.
  const std::vector<Case> cases{
      {"mood reports other units", &mood, [](json& r) { r["preparation"]["computeUnits"] = "all"; }, false},
      {"mood of another kernel", &mood, [](json& r) { r["kernelBuild"] = "x"; }, false},
      {"mood worker digest", &mood, [](json& r) { r["sidecarSha256"] = std::string(64, '1'); }, true},
      {"mood extra key in its report", &mood, [](json& r) { r["preparation"]["extra"] = 1; }, false},
      {"summary with key-value bits", &summary, [](json& r) { r["profile"]["kvBits"] = 4; }, false},
      {"summary kvBits 256", &summary, [](json& r) { r["profile"]["kvBits"] = 256; }, false},
      {"summary without kvBits", &summary, [](json& r) { r["profile"].erase("kvBits"); }, true},
      {"summary extra key", &summary, [](json& r) { r["profile"]["extra"] = 1; }, true},
      {"summary bad precision", &summary, [](json& r) { r["profile"]["precision"] = "int4"; }, false},
      {"summary other runtime", &summary, [](json& r) { r["profile"]["languageRuntimeVersion"] = "x"; }, false},
      {"search other reranker", &search, [](json& r) { r["profile"]["rerankerFingerprint"] = "x"; }, false},
      {"search extra key", &search, [](json& r) { r["extra"] = 1; }, false},
      {"search extra profile key", &search, [](json& r) { r["profile"]["extra"] = 1; }, false},
      {"voice extra key", &voice, [](json& r) { r["profile"]["extra"] = 1; }, false},
      {"voice other model", &voice, [](json& r) { r["profile"]["extractorFingerprint"] = "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = models.path() / receipt_name(c.preparation->capability());
    // Saved and put back after the check, so several cases can share one receipt without seeing
    // each other's change.
    const std::string before = read_text(file);
    auto receipt = json::parse(before);
    c.change(receipt);
    write_text(file, receipt.dump());
    EXPECT_EQ(c.preparation->is_prepared(models.path()), c.still_prepared);
    write_text(file, before);
  }
}

TEST(Sha256FileTest, StreamsAnyLength) {
  talvorin::test_support::TempFolder folder;
  // Reference digest made in a single call over the whole buffer, independent of how sha256_file
  // reads its input.
  const auto one_piece = [](const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      static constexpr char kHex[] = "0123456789abcdef";
      // High half of the byte first, then the low half: 0x2f becomes "2" and "f".
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  };
  // Covers an empty file, exactly 256 KiB, and an odd length that is two such blocks plus 75,713
  // bytes, so a short last read is exercised as well.
  for (const std::size_t size : {std::size_t{0}, std::size_t{262'144}, std::size_t{600'001}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, a prime, so blocks of a power-of-two size start at
    // different points in it. A block read twice or out of order would change the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    write_text(folder.path() / "file", bytes);
    EXPECT_EQ(sha256_file(folder.path() / "file").value(), one_piece(bytes));
  }
  // The loop only shows that the two ways of hashing agree; this literal ties the reference helper
  // itself to a known result.
  EXPECT_EQ(one_piece(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file has to be an error and must not pass for an empty one, which has a valid
  // digest.
  const auto missing = sha256_file(folder.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "A speech file could not be read.");
  EXPECT_EQ(missing.error().code(), WorkspaceErrorCode::ModelUnavailable);
}

TEST(PreparationProfileTest, NamesThePinnedLanguageRuntime) {
  // The test needs the source tree at run time and fails when the variable is not set, so the pin
  // check cannot be skipped unnoticed.
  const char* source = std::getenv("TALVORIN_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string pin = read_text(fs::path(source) / "scripts/pins.d/llama-cpp.pin");
  // Keeps what follows the first space. Without a space, find returns npos, adding 1 wraps to 0,
  // and the whole string is used.
  const std::string version(kLanguageRuntimeVersion.substr(kLanguageRuntimeVersion.find(' ') + 1));
  // The trailing space ends the version in the pin text; without it a version such as 3.1 would
  // also be found inside 3.12.
  EXPECT_NE(pin.find("node-llama-cpp@" + version + " "), std::string::npos);
}

}  // namespace
}  // namespace talvorin::ondevice::models::receipts
