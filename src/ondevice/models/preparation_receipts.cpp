/*
 * Records on disk that a capability was prepared under a certain profile, and later decides
 * whether that record still holds. CapabilityPreparation::current collects the profile expected
 * now, is_prepared compares it with the profile in the capability's receipt, and write stores a
 * new receipt after a warm-up. Reading goes from file to JSON object to typed receipt, and a
 * failure at any of these steps counts as no receipt. Each reader has a JSON writer with the same
 * keys, so the two must change together. Speech receipts also carry a compiled-cache witness and
 * the last runtime load, which can be updated without preparing again.
 */
#include "ondevice/models/preparation_receipts.hpp"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/hex.hpp"
#include "core/base/try.hpp"
#include "domain/json_input.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "vault/open.hpp"
#include "vault/time_text.hpp"

namespace talvorin::ondevice::models::receipts {

namespace fs = std::filesystem;
using domain::Decoded;
using domain::FieldReader;
using domain::Key;
using domain::UnknownKeys;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kSpeechFileUnreadable = "A speech file could not be read.";
constexpr const char* kSpeechRecordFailed = "Could not record model preparation.";
constexpr const char* kRuntimeRecordFailed = "Could not record speech readiness.";
// Bytes per read in sha256_file, 256 KiB, so a file of any size is hashed with constant memory.
constexpr std::size_t kHashBuffer = 262'144;

// ---- reading ----

std::optional<json> read_object(const fs::path& file) {
  // A missing file, a read error, text that does not parse and JSON that is not an object all end
  // as nullopt. Callers cannot tell them apart and treat each as "not prepared".
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = domain::parse_text(text.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The type is checked before FieldReader::open, so nested values such as "profile" and
// "lastRuntimeLoad" fail as a decode error when they hold a string or a number.
Decoded<FieldReader> object_fields(const json& value, std::initializer_list<Key> keys, UnknownKeys unknown) {
  if (!value.is_object()) return std::unexpected(domain::DecodeError("invalid type: expected an object"));
  return FieldReader::open(value, keys, unknown);
}

// Inverse of units_name. A name that parse_wire does not know fails the whole receipt instead of
// falling back to a default, since a guessed unit could make a profile match by accident.
Decoded<ComputeUnits> compute_units(const FieldReader& fields, std::string_view key) {
  const auto text = TRY(fields.string(key));
  const auto units = worker_codec::parse_wire<ComputeUnits>(text);
  if (!units) return std::unexpected(domain::unknown_variant(text));
  return *units;
}

// Keeps the order of the array, because the emotion profile is compared with revisions collected
// in table order. One item that is not a string fails the whole list.
Decoded<std::vector<std::string>> strings(const FieldReader& fields, std::string_view key) {
  const json* value = TRY(fields.required(key));
  if (!value->is_array()) return std::unexpected(domain::DecodeError("invalid type: expected an array"));
  std::vector<std::string> out;
  for (const auto& item : *value) out.push_back(TRY(domain::as_string(item)));
  return out;
}

// Reads the profile keys straight from the receipt's top level, where put_profile writes them. A
// new profile field needs a line here, one in put_profile, one in PreparationProfile::current and
// an entry in the key list of prepared_fields.
Decoded<PreparationProfile> profile_fields(const FieldReader& f) {
  PreparationProfile p;
  const auto recipe = TRY(f.uint64("preparationRecipe"));
  // Checked before the cast, which would otherwise wrap: 4294967296 would turn into recipe 0.
  if (recipe > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(domain::DecodeError("preparationRecipe out of range"));
  }
  p.preparation_recipe = static_cast<std::uint32_t>(recipe);
  p.parakeet_revision = TRY(f.string("parakeetRevision"));
  p.live_revision = TRY(f.string("liveRevision"));
  p.diarizer_revision = TRY(f.string("diarizerRevision"));
  p.ctc_revision = TRY(f.string("ctcRevision"));
  p.voice_activity_revision = TRY(f.string("voiceActivityRevision"));
  p.speech_engine_version = TRY(f.string("speechEngineVersion"));
  p.os_version = TRY(f.string("osVersion"));
  p.kernel_build = TRY(f.string("kernelBuild"));
  p.compute_units = TRY(compute_units(f, "computeUnits"));
  p.encoder_compute_units = TRY(compute_units(f, "encoderComputeUnits"));
  p.live_encoder_compute_units = TRY(compute_units(f, "liveEncoderComputeUnits"));
  return p;
}

// The two keys marked true may be missing, so a receipt without them still decodes; prepared_json
// writes null for either when it has no value. The other keys are read as required fields.
Decoded<PreparedReceipt> prepared_fields(const json& value) {
  if (!value.is_object()) return std::unexpected(domain::DecodeError("invalid type: expected an object"));
  auto f = TRY(FieldReader::open(value,
                                 {{"lastRuntimeLoad", true},
                                  {"cacheWitness", true},
                                  {"preparationRecipe"},
                                  {"parakeetRevision"},
                                  {"liveRevision"},
                                  {"diarizerRevision"},
                                  {"ctcRevision"},
                                  {"voiceActivityRevision"},
                                  {"speechEngineVersion"},
                                  {"osVersion"},
                                  {"kernelBuild"},
                                  {"computeUnits"},
                                  {"encoderComputeUnits"},
                                  {"liveEncoderComputeUnits"},
                                  {"sidecarSha256"},
                                  {"asrLoadMs"},
                                  {"diarizerLoadMs"},
                                  {"warmupMs"},
                                  {"preparedAt"}},
                                 UnknownKeys::Ignore));
  PreparedReceipt r;
  if (const json* load = f.find("lastRuntimeLoad")) {
    auto l = TRY(object_fields(*load, {{"completedAt"}, {"asrLoadMs"}, {"diarizerLoadMs"}}, UnknownKeys::Ignore));
    r.last_runtime_load =
        RuntimeLoad{TRY(l.string("completedAt")), TRY(l.uint64("asrLoadMs")), TRY(l.uint64("diarizerLoadMs"))};
  }
  if (const json* witness = f.find("cacheWitness")) {
    r.cache_witness = compiled_cache::CacheWitness::from_json(*witness);
    // A witness that is present but malformed rejects the whole receipt. Dropping just the witness
    // would leave a receipt that looks as if no cache had been recorded.
    if (!r.cache_witness) return std::unexpected(domain::DecodeError("invalid cacheWitness"));
  }
  r.profile = TRY(profile_fields(f));
  r.sidecar_sha256 = TRY(f.string("sidecarSha256"));
  r.asr_load_ms = TRY(f.uint64("asrLoadMs"));
  r.diarizer_load_ms = TRY(f.uint64("diarizerLoadMs"));
  r.warmup_ms = TRY(f.uint64("warmupMs"));
  r.prepared_at = TRY(f.string("preparedAt"));
  return r;
}

// The profile fields sit at the top level here, unlike the summary, knowledge and voice receipts,
// which nest them under "profile". The "preparation" object is decoded by the worker codec, the
// same module that encodes it in emotion_json.
Decoded<EmotionReceipt> emotion_fields(const json& value) {
  auto f = TRY(object_fields(value,
                             {{"sourceRevisions"},
                              {"computeUnits"},
                              {"osVersion"},
                              {"kernelBuild"},
                              {"sidecarSha256"},
                              {"preparation"},
                              {"preparedAt"}},
                             UnknownKeys::Ignore));
  EmotionReceipt r;
  r.inputs.profile.source_revisions = TRY(strings(f, "sourceRevisions"));
  r.inputs.profile.compute_units = TRY(compute_units(f, "computeUnits"));
  r.inputs.profile.os_version = TRY(f.string("osVersion"));
  r.inputs.profile.kernel_build = TRY(f.string("kernelBuild"));
  r.inputs.sidecar_sha256 = TRY(f.string("sidecarSha256"));
  const auto preparation = worker_codec::read_emotion_preparation(*TRY(f.required("preparation")));
  if (!preparation) return std::unexpected(domain::DecodeError("invalid preparation"));
  r.preparation = *preparation;
  r.prepared_at = TRY(f.string("preparedAt"));
  return r;
}

Decoded<SummaryReceipt> summary_fields(const json& value) {
  auto f = TRY(object_fields(
      value, {{"profile"}, {"promptTokens"}, {"generatedTokens"}, {"prefillMs"}, {"decodeMs"}, {"preparedAt"}},
      UnknownKeys::Ignore));
  auto p = TRY(object_fields(
      *TRY(f.required("profile")),
      {{"precision"}, {"kvBits", true}, {"modelRevision"}, {"languageRuntimeVersion"}, {"osVersion"}, {"kernelBuild"}},
      UnknownKeys::Ignore));
  SummaryReceipt r;
  const auto precision_text = TRY(p.string("precision"));
  const auto precision = worker_codec::parse_wire<LanguageModelPrecision>(precision_text);
  if (!precision) return std::unexpected(domain::unknown_variant(precision_text));
  r.profile.precision = *precision;
  // An absent kvBits leaves the optional empty, which is a profile value of its own and differs
  // from any number.
  if (const json* bits = p.find("kvBits")) {
    const auto value_bits = TRY(domain::as_uint64(*bits));
    // The field is eight bits wide, so the range is checked first; 256 would otherwise be stored
    // as 0.
    if (value_bits > 255) return std::unexpected(domain::DecodeError("kvBits out of range"));
    r.profile.kv_bits = static_cast<std::uint8_t>(value_bits);
  }
  r.profile.model_revision = TRY(p.string("modelRevision"));
  r.profile.language_runtime_version = TRY(p.string("languageRuntimeVersion"));
  r.profile.os_version = TRY(p.string("osVersion"));
  r.profile.kernel_build = TRY(p.string("kernelBuild"));
  r.prompt_tokens = TRY(f.uint64("promptTokens"));
  r.generated_tokens = TRY(f.uint64("generatedTokens"));
  r.prefill_ms = TRY(f.uint64("prefillMs"));
  r.decode_ms = TRY(f.uint64("decodeMs"));
  r.prepared_at = TRY(f.string("preparedAt"));
  return r;
}

// Opened with Refuse at both levels, as the voice receipt is, while the speech, emotion and
// summary readers ignore extra keys. A key added to knowledge_json must therefore be listed here
// too, or the receipts just written would no longer be readable.
Decoded<KnowledgePreparedReceipt> knowledge_fields(const json& value) {
  auto f = TRY(object_fields(
      value, {{"profile"}, {"embeddingLoadMs"}, {"embeddingMs"}, {"rerankerLoadMs"}, {"rerankMs"}, {"preparedAt"}},
      UnknownKeys::Refuse));
  auto p = TRY(
      object_fields(*TRY(f.required("profile")), {{"modelFingerprint"}, {"rerankerFingerprint"}}, UnknownKeys::Refuse));
  KnowledgePreparedReceipt r;
  r.profile.model_fingerprint = TRY(p.string("modelFingerprint"));
  r.profile.reranker_fingerprint = TRY(p.string("rerankerFingerprint"));
  r.embedding_load_ms = TRY(f.uint64("embeddingLoadMs"));
  r.embedding_ms = TRY(f.uint64("embeddingMs"));
  r.reranker_load_ms = TRY(f.uint64("rerankerLoadMs"));
  r.rerank_ms = TRY(f.uint64("rerankMs"));
  r.prepared_at = TRY(f.string("preparedAt"));
  return r;
}

Decoded<VoicePreparedReceipt> voice_fields(const json& value) {
  auto f = TRY(object_fields(value, {{"profile"}, {"loadMs"}, {"embeddingMs"}, {"preparedAt"}}, UnknownKeys::Refuse));
  auto p = TRY(object_fields(*TRY(f.required("profile")), {{"extractorFingerprint"}, {"osVersion"}, {"kernelBuild"}},
                             UnknownKeys::Refuse));
  VoicePreparedReceipt r;
  r.profile.extractor_fingerprint = TRY(p.string("extractorFingerprint"));
  r.profile.os_version = TRY(p.string("osVersion"));
  r.profile.kernel_build = TRY(p.string("kernelBuild"));
  r.load_ms = TRY(f.uint64("loadMs"));
  r.embedding_ms = TRY(f.uint64("embeddingMs"));
  r.prepared_at = TRY(f.string("preparedAt"));
  return r;
}

// Runs one of the decoders above on a file and drops the reason for a failure. The return type
// comes from the decoder itself: one returning Decoded<VoicePreparedReceipt> yields
// std::optional<VoicePreparedReceipt>, so a new receipt kind needs no change here.
template <class Read>
auto read_with(const fs::path& file, Read read) -> std::optional<typename decltype(read(json()))::value_type> {
  const auto value = read_object(file);
  if (!value) return std::nullopt;
  auto decoded = read(*value);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// ---- writing ----

std::string_view units_name(ComputeUnits units) { return worker_codec::wire_name(units, worker_codec::kComputeUnits); }

// Adds the fields to an object the caller has already begun, which keeps the speech receipt flat.
// ordered_json keeps insertion order, so the order of these lines is the order in the file.
void put_profile(ordered_json& out, const PreparationProfile& p) {
  out["preparationRecipe"] = p.preparation_recipe;
  out["parakeetRevision"] = p.parakeet_revision;
  out["liveRevision"] = p.live_revision;
  out["diarizerRevision"] = p.diarizer_revision;
  out["ctcRevision"] = p.ctc_revision;
  out["voiceActivityRevision"] = p.voice_activity_revision;
  out["speechEngineVersion"] = p.speech_engine_version;
  out["osVersion"] = p.os_version;
  out["kernelBuild"] = p.kernel_build;
  out["computeUnits"] = units_name(p.compute_units);
  out["encoderComputeUnits"] = units_name(p.encoder_compute_units);
  out["liveEncoderComputeUnits"] = units_name(p.live_encoder_compute_units);
}

ordered_json emotion_json(const EmotionReceipt& r) {
  ordered_json out = ordered_json::object();
  out["sourceRevisions"] = r.inputs.profile.source_revisions;
  out["computeUnits"] = units_name(r.inputs.profile.compute_units);
  out["osVersion"] = r.inputs.profile.os_version;
  out["kernelBuild"] = r.inputs.profile.kernel_build;
  out["sidecarSha256"] = r.inputs.sidecar_sha256;
  out["preparation"] = worker_codec::emotion_preparation_json(r.preparation);
  out["preparedAt"] = r.prepared_at;
  return out;
}

ordered_json summary_json(const SummaryReceipt& r) {
  ordered_json profile = ordered_json::object();
  profile["precision"] = worker_codec::wire_name(r.profile.precision, worker_codec::kLanguageModelPrecision);
  // Both branches are spelled as ordered_json because the conditional operator needs a common
  // type; a bare number and nullptr have none.
  profile["kvBits"] = r.profile.kv_bits ? ordered_json(*r.profile.kv_bits) : ordered_json(nullptr);
  profile["modelRevision"] = r.profile.model_revision;
  profile["languageRuntimeVersion"] = r.profile.language_runtime_version;
  profile["osVersion"] = r.profile.os_version;
  profile["kernelBuild"] = r.profile.kernel_build;
  ordered_json out = ordered_json::object();
  out["profile"] = profile;
  out["promptTokens"] = r.prompt_tokens;
  out["generatedTokens"] = r.generated_tokens;
  out["prefillMs"] = r.prefill_ms;
  out["decodeMs"] = r.decode_ms;
  out["preparedAt"] = r.prepared_at;
  return out;
}

ordered_json knowledge_json(const KnowledgePreparedReceipt& r) {
  ordered_json profile = ordered_json::object();
  profile["modelFingerprint"] = r.profile.model_fingerprint;
  profile["rerankerFingerprint"] = r.profile.reranker_fingerprint;
  ordered_json out = ordered_json::object();
  out["profile"] = profile;
  out["embeddingLoadMs"] = r.embedding_load_ms;
  out["embeddingMs"] = r.embedding_ms;
  out["rerankerLoadMs"] = r.reranker_load_ms;
  out["rerankMs"] = r.rerank_ms;
  out["preparedAt"] = r.prepared_at;
  return out;
}

ordered_json voice_json(const VoicePreparedReceipt& r) {
  ordered_json profile = ordered_json::object();
  profile["extractorFingerprint"] = r.profile.extractor_fingerprint;
  profile["osVersion"] = r.profile.os_version;
  profile["kernelBuild"] = r.profile.kernel_build;
  ordered_json out = ordered_json::object();
  out["profile"] = profile;
  out["loadMs"] = r.load_ms;
  out["embeddingMs"] = r.embedding_ms;
  out["preparedAt"] = r.prepared_at;
  return out;
}

// Shared by encode, write_receipt and record_runtime_load, so all three give the same layout.
// Missing optional parts are written as null, which keeps the set of keys constant.
ordered_json prepared_json(const PreparedReceipt& r) {
  ordered_json out = ordered_json::object();
  if (r.last_runtime_load) {
    ordered_json load = ordered_json::object();
    load["completedAt"] = r.last_runtime_load->completed_at;
    load["asrLoadMs"] = r.last_runtime_load->asr_load_ms;
    load["diarizerLoadMs"] = r.last_runtime_load->diarizer_load_ms;
    out["lastRuntimeLoad"] = load;
  } else {
    out["lastRuntimeLoad"] = nullptr;
  }
  out["cacheWitness"] = r.cache_witness ? r.cache_witness->to_json() : ordered_json(nullptr);
  put_profile(out, r.profile);
  out["sidecarSha256"] = r.sidecar_sha256;
  out["asrLoadMs"] = r.asr_load_ms;
  out["diarizerLoadMs"] = r.diarizer_load_ms;
  out["warmupMs"] = r.warmup_ms;
  out["preparedAt"] = r.prepared_at;
  return out;
}

// Encoded, then the folder made private, then the file created or truncated and written, then
// restricted. A failure before the file is opened leaves an old receipt untouched.
Status write_receipt_file(const fs::path& models, const std::string& name, const ordered_json& value,
                          const char* message, bool create_folder = true) {
  std::string bytes;
  // dump throws when a string is not valid UTF-8, which text taken from the system's release file
  // could be. Catching it here turns that into a Status, and nothing on disk has been touched yet.
  try {
    bytes = value.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(WorkspaceError::internal(message));
  }
  if (create_folder) TRY_VOID(vault::ensure_private_dir(models));
  const fs::path file = models / name;
  {
    // The inner scope closes the stream before the permissions are changed. Opening truncates, so
    // a write that fails later has already lost the old receipt; a cut-short object does not parse
    // and reads as no receipt.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(WorkspaceError::vault(message));
    out << bytes;
    // Small writes sit in the stream's buffer, so a full disk may show up only on flush. The
    // destructor would swallow that error.
    if (!out.flush()) return std::unexpected(WorkspaceError::vault(message));
  }
  return vault::restrict_file_permissions(file);
}

std::string revision_of(std::string_view id) { return manifest_entry(id).installation_revision(); }

// Builds a short system name from ID and VERSION_ID: ID=debian with VERSION_ID="12" gives "debian
// 12". The first file that opens decides, even when it holds neither key. Without a version the id
// stands alone, and with no readable file the result is empty.
std::string read_os_version() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string id;
    std::string version;
    std::string line;
    while (std::getline(in, line)) {
      const auto equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      std::string value = line.substr(equals + 1);
      // Strips one matching pair of quotes. The size test keeps a value that is a single quote
      // character from counting as both ends of a pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      // A key that appears twice takes its last value, since each match overwrites the one before.
      if (key == "ID") id = value;
      if (key == "VERSION_ID") version = value;
    }
    if (id.empty()) return version;
    return version.empty() ? id : id + " " + version;
  }
  return "";
}

}  // namespace

// Each capability has its own file, so preparing one leaves the receipts of the others alone.
// Renaming a file makes existing receipts invisible and the capability counts as unprepared until
// it is prepared again.
std::string receipt_name(ModelCapability capability) {
  switch (capability) {
    case ModelCapability::Transcription:
      return kSpeechReceipt;
    case ModelCapability::MoodAnalysis:
      return "prepared-mood.json";
    case ModelCapability::Summary:
      return "prepared-summary.json";
    case ModelCapability::SearchAndLearning:
      return "prepared-knowledge.json";
    case ModelCapability::VoiceRecognition:
      return "prepared-voice.json";
  }
  return kSpeechReceipt;
}

SystemVersions SystemVersions::current() {
  SystemVersions out;
  out.os_version = read_os_version();
  struct utsname names {};
  // If uname fails the build stays empty and is compared as an empty string. The release is part
  // of the speech, emotion, summary and voice profiles, so a kernel update makes their receipts
  // stop matching.
  if (::uname(&names) == 0) out.kernel_build = names.release;
  return out;
}

// Describes what a preparation done now would be based on, without hashing the worker, which makes
// it cheap enough for cached_repair_needed and record_runtime_load. The compute units are not
// assigned here and keep the initial values of the type. The live and transcription revisions are
// equal as long as both ids name the same table entry.
PreparationProfile PreparationProfile::current() {
  const auto system = SystemVersions::current();
  PreparationProfile p;
  p.preparation_recipe = kPreparationRecipe;
  p.parakeet_revision = revision_of(kTranscriptionId);
  p.live_revision = revision_of(kLiveTranscriptionId);
  p.diarizer_revision = revision_of(kDiarizerId);
  p.ctc_revision = revision_of(kVocabularyId);
  p.voice_activity_revision = revision_of(kVoiceActivityId);
  p.speech_engine_version = std::string(kSpeechEngineVersion);
  p.os_version = system.os_version;
  p.kernel_build = system.kernel_build;
  return p;
}

Result<std::string> sha256_file(const fs::path& file) {
  const auto unreadable = [] { return std::unexpected(WorkspaceError::model_unavailable(kSpeechFileUnreadable)); };
  // unique_ptr skips its deleter for a null pointer, so fclose is not called when fopen fails, and
  // each early return below closes the file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return unreadable();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(WorkspaceError::internal(kSpeechFileUnreadable));
  }
  std::vector<unsigned char> buffer(kHashBuffer, 0);
  while (true) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), got) != 1) return unreadable();
    // A short read means an error or the end of the file. A file of exactly 524288 bytes gives two
    // full reads, then a third of 0 bytes that sets the end flag; an empty file ends on its first
    // read and gets the digest of no data.
    if (got < buffer.size()) {
      if (std::ferror(in.get())) return unreadable();
      if (std::feof(in.get())) break;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return unreadable();
  // The array has room for the largest digest, so only the first length bytes count: 32 for
  // SHA-256, giving 64 hex digits.
  return core::base::lower_hex(std::span(digest.data(), length));
}

// Reads the whole worker file to hash it, so this is blocking work whose cost grows with the
// binary. An unreadable worker fails the call. Without a cache location the result is still
// usable, but cache_health then answers Unknown.
Result<PreparationInputs> PreparationInputs::current(const fs::path& worker,
                                                     std::optional<compiled_cache::CacheLocation> cache) {
  PreparationInputs inputs;
  inputs.profile = PreparationProfile::current();
  inputs.sidecar_sha256 = TRY(sha256_file(worker));
  inputs.cache = std::move(cache);
  return inputs;
}

// Compares the profile and nothing else. The worker's hash is stored in the receipt but not looked
// at here, so a different worker binary alone does not make the receipt stale; a changed engine
// version or recipe does.
bool PreparationInputs::profile_matches(const fs::path& models) const {
  const auto receipt = read_prepared_receipt(models / kSpeechReceipt);
  return receipt && receipt->profile == profile;
}

compiled_cache::CacheHealth PreparationInputs::cache_health(const fs::path& models) const {
  if (!cache) return compiled_cache::CacheHealth::Unknown;
  std::optional<compiled_cache::CacheWitness> witness;
  // With no receipt the witness stays empty, and compiled_cache::health judges the folder without
  // one.
  if (const auto receipt = read_prepared_receipt(models / kSpeechReceipt)) witness = receipt->cache_witness;
  return compiled_cache::health(cache->root, cache->name_space, witness);
}

Status PreparationInputs::write_receipt(const fs::path& models, const PreparedEngine& prepared) const {
  const auto& t = prepared.timings;
  // The engine reports the units it really used. A difference from the profile is refused before
  // anything is written, so a receipt cannot vouch for a configuration that did not run.
  if (t.compute_units != units_name(profile.compute_units) ||
      t.encoder_compute_units != units_name(profile.encoder_compute_units) ||
      t.live_encoder_compute_units != units_name(profile.live_encoder_compute_units)) {
    return std::unexpected(WorkspaceError::model_unavailable("The speech engine used an unexpected compute profile."));
  }
  PreparedReceipt receipt;
  if (cache) {
    // Capturing the witness is best effort: when it fails, the receipt is written with a null
    // witness and the preparation still counts. last_runtime_load also starts empty, so a new
    // preparation forgets the earlier runtime load.
    if (auto witness = compiled_cache::capture(cache->root, cache->name_space)) receipt.cache_witness = *witness;
  }
  receipt.profile = profile;
  receipt.sidecar_sha256 = sidecar_sha256;
  receipt.asr_load_ms = t.asr_load_ms;
  receipt.diarizer_load_ms = t.diarizer_load_ms;
  receipt.warmup_ms = prepared.warmup_ms;
  receipt.prepared_at = vault::now_rfc3339();
  return write_receipt_file(models, kSpeechReceipt, prepared_json(receipt), kSpeechRecordFailed);
}

// Gives the same text write_receipt_file would store, with an indent of two, but without its
// catch: invalid UTF-8 in a field throws to the caller.
std::string encode(const PreparedReceipt& r) { return prepared_json(r).dump(2); }

std::optional<PreparedReceipt> read_prepared_receipt(const fs::path& file) { return read_with(file, prepared_fields); }
std::optional<EmotionReceipt> read_emotion_receipt(const fs::path& file) { return read_with(file, emotion_fields); }
std::optional<SummaryReceipt> read_summary_receipt(const fs::path& file) { return read_with(file, summary_fields); }
std::optional<KnowledgePreparedReceipt> read_knowledge_receipt(const fs::path& file) {
  return read_with(file, knowledge_fields);
}
std::optional<VoicePreparedReceipt> read_voice_receipt(const fs::path& file) { return read_with(file, voice_fields); }

// Gathers what a receipt must match now. Transcription and mood analysis hash the worker and can
// fail on that; the other capabilities do not read it. The cache location is used for
// transcription alone and dropped otherwise.
Result<CapabilityPreparation> CapabilityPreparation::current(ModelCapability capability, const fs::path& worker,
                                                             std::optional<compiled_cache::CacheLocation> cache) {
  switch (capability) {
    case ModelCapability::Transcription:
      return CapabilityPreparation(TRY(PreparationInputs::current(worker, std::move(cache))));
    case ModelCapability::MoodAnalysis: {
      const auto system = SystemVersions::current();
      EmotionPreparationInputs inputs;
      // The revisions are kept one by one in table order, not joined as in revision_of, so adding,
      // removing or reordering a source changes the profile.
      for (const auto& source : manifest_entry(kEmotionId).sources) {
        inputs.profile.source_revisions.push_back(source.revision);
      }
      inputs.profile.compute_units = kPlatformComputeUnits;
      inputs.profile.os_version = system.os_version;
      inputs.profile.kernel_build = system.kernel_build;
      inputs.sidecar_sha256 = TRY(sha256_file(worker));
      return CapabilityPreparation(std::move(inputs));
    }
    case ModelCapability::Summary: {
      const auto system = SystemVersions::current();
      SummaryPreparationProfile profile;
      profile.model_revision = revision_of(kSummaryId);
      profile.language_runtime_version = std::string(kLanguageRuntimeVersion);
      profile.os_version = system.os_version;
      profile.kernel_build = system.kernel_build;
      return CapabilityPreparation(std::move(profile));
    }
    case ModelCapability::SearchAndLearning:
      // Two fingerprints make up the whole profile. No system version is part of it, so a system
      // update alone does not ask for a new search preparation.
      return CapabilityPreparation(KnowledgePreparationProfile{embedding_fingerprint(), reranker_fingerprint()});
    case ModelCapability::VoiceRecognition: {
      const auto system = SystemVersions::current();
      return CapabilityPreparation(
          VoicePreparationProfile{voice_fingerprint(), system.os_version, system.kernel_build});
    }
  }
  // Reached for a value the switch does not list. Here that is an error, whereas receipt_name
  // falls back to the speech receipt.
  return std::unexpected(WorkspaceError::internal("Unknown model capability."));
}

ModelCapability CapabilityPreparation::capability() const {
  // Indexed by the position of the variant's active alternative, so this list must follow the
  // variant's order: index 3 holds the knowledge profile and maps to SearchAndLearning. Reordering
  // one without the other would send receipts to the wrong file.
  constexpr std::array kOrder{ModelCapability::Transcription, ModelCapability::MoodAnalysis, ModelCapability::Summary,
                              ModelCapability::SearchAndLearning, ModelCapability::VoiceRecognition};
  return kOrder[inputs_.index()];
}

// Reads the receipt from disk on each call and keeps nothing, so the answer follows the files. A
// missing or unreadable receipt gives false, not an error.
bool CapabilityPreparation::is_prepared(const fs::path& models) const {
  const fs::path file = models / receipt_name(capability());
  return std::visit(
      [&](const auto& expected) -> bool {
        using E = std::decay_t<decltype(expected)>;
        if constexpr (std::is_same_v<E, PreparationInputs>) {
          // Only NeedsRepair blocks. An Unknown cache, as when no location was given, still counts
          // as prepared, because the profile alone has to decide then.
          return expected.profile_matches(models) &&
                 expected.cache_health(models) != compiled_cache::CacheHealth::NeedsRepair;
        } else if constexpr (std::is_same_v<E, EmotionPreparationInputs>) {
          const auto receipt = read_emotion_receipt(file);
          // The receipt must also agree with itself: the units the engine reported have to be the
          // ones its stored profile names.
          return receipt && receipt->inputs.profile == expected.profile &&
                 receipt->preparation.compute_units == units_name(receipt->inputs.profile.compute_units);
        } else if constexpr (std::is_same_v<E, SummaryPreparationProfile>) {
          const auto receipt = read_summary_receipt(file);
          return receipt && receipt->profile == expected;
        } else if constexpr (std::is_same_v<E, KnowledgePreparationProfile>) {
          const auto receipt = read_knowledge_receipt(file);
          return receipt && receipt->profile == expected;
        } else {
          const auto receipt = read_voice_receipt(file);
          return receipt && receipt->profile == expected;
        }
      },
      inputs_);
}

Status CapabilityPreparation::write(const fs::path& models, const PreparedCapability& prepared) const {
  // Makes the std::get calls below valid, since each takes the alternative at the shared index.
  // This relies on both variants listing the capabilities in the same order.
  if (prepared.index() != inputs_.index()) {
    return std::unexpected(WorkspaceError::internal("The preparation capability does not match."));
  }
  const std::string name = receipt_name(capability());
  const std::string now = vault::now_rfc3339();
  switch (inputs_.index()) {
    case 0:
      // The speech path builds its own receipt and takes its own timestamp, so name and now serve
      // only the other cases.
      return std::get<PreparationInputs>(inputs_).write_receipt(models, std::get<PreparedEngine>(prepared));
    case 1: {
      const auto& expected = std::get<EmotionPreparationInputs>(inputs_);
      const auto& report = std::get<worker_codec::EmotionPreparation>(prepared);
      if (report.compute_units != units_name(expected.profile.compute_units)) {
        return std::unexpected(
            WorkspaceError::model_unavailable("The emotion engine used an unexpected compute profile."));
      }
      return write_receipt_file(models, name, emotion_json({expected, report, now}),
                                "Could not record emotion preparation.");
    }
    case 2: {
      const auto& warmup = std::get<SummaryWarmup>(prepared);
      SummaryReceipt receipt{std::get<SummaryPreparationProfile>(inputs_),
                             warmup.prompt_tokens,
                             warmup.generated_tokens,
                             warmup.prefill_ms,
                             warmup.decode_ms,
                             now};
      return write_receipt_file(models, name, summary_json(receipt), "Could not record summary preparation.");
    }
    case 3: {
      const auto& warmup = std::get<SearchWarmup>(prepared);
      // The warm-up has to yield exactly one embedding and one score. Any other count, 0 as well
      // as 2, writes nothing, so an earlier receipt stays as it was.
      if (warmup.embeddings != 1 || warmup.scores != 1) {
        return std::unexpected(WorkspaceError::model_unavailable("Search preparation did not complete. Try again."));
      }
      KnowledgePreparedReceipt receipt{std::get<KnowledgePreparationProfile>(inputs_),
                                       warmup.embedding_load_ms,
                                       warmup.embedding_ms,
                                       warmup.reranker_load_ms,
                                       warmup.rerank_ms,
                                       now};
      return write_receipt_file(models, name, knowledge_json(receipt), "Could not record search preparation.");
    }
    default: {
      const auto& warmup = std::get<VoiceWarmup>(prepared);
      if (warmup.embeddings != 1) {
        return std::unexpected(
            WorkspaceError::model_unavailable("Voice recognition preparation did not complete. Try again."));
      }
      VoicePreparedReceipt receipt{std::get<VoicePreparationProfile>(inputs_), warmup.load_ms, warmup.embedding_ms,
                                   now};
      return write_receipt_file(models, name, voice_json(receipt), "Could not record voice recognition preparation.");
    }
  }
}

// Tells a damaged cache apart from a missing preparation. No receipt, an outdated profile or no
// cache location gives false, because repair applies only to a preparation that is otherwise
// current. The worker is not hashed.
bool cached_repair_needed(const fs::path& models, const std::optional<compiled_cache::CacheLocation>& cache) {
  const auto receipt = read_prepared_receipt(models / kSpeechReceipt);
  if (!receipt || receipt->profile != PreparationProfile::current() || !cache) return false;
  return compiled_cache::health(cache->root, cache->name_space, receipt->cache_witness) ==
         compiled_cache::CacheHealth::NeedsRepair;
}

Status record_runtime_load(const fs::path& receipt_folder, const worker_codec::LoadTimings& load) {
  auto receipt = read_prepared_receipt(receipt_folder / kSpeechReceipt);
  // Having no current receipt is a success that writes nothing. Recording a load then would put
  // fresh timings beside a profile they do not belong to.
  if (!receipt || receipt->profile != PreparationProfile::current()) return {};
  receipt->last_runtime_load = RuntimeLoad{vault::now_rfc3339(), load.asr_load_ms, load.diarizer_load_ms};
  // The rest of the receipt, including preparedAt and the cache witness, is written back as it was
  // read. The folder is not created here: the receipt was just read from it, and if it has
  // vanished since, the write fails instead of bringing it back.
  return write_receipt_file(receipt_folder, kSpeechReceipt, prepared_json(*receipt), kRuntimeRecordFailed, false);
}

}  // namespace talvorin::ondevice::models::receipts
