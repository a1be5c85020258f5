/*
 * Loads the table of models under strict checks and answers what of it is present on disk. Parsing
 * goes down from the document to entries, sources and files, and the first fault ends it with a
 * message naming the place. The table is parsed once, on first use, and then kept unchanged for
 * the life of the process, so the references and spans handed out stay valid. Folder names come
 * from an entry's id and the revisions of its sources; installation checks, byte counts and
 * fingerprints all build on these two.
 */
#include "ondevice/models/model_manifest.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "core/base/hex.hpp"
#include "ondevice/models/hub_settings.hpp"
#include "ondevice/models/model_install.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::models {

namespace fs = std::filesystem;
using domain::speech::ModelCapability;
using nlohmann::json;

namespace {

// The comparison subtracts first, so it can't overflow itself. A sum that would wrap stays at the
// maximum and can't pass for a small total.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t dir_size(const fs::path& folder) {
  std::error_code ec;
  std::uint64_t total = 0;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (const auto& item : it) {
    const auto status = item.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    if (fs::is_regular_file(status)) {
      const auto size = item.file_size(ec);
      if (!ec) total = saturating_add(total, size);
    } else if (fs::is_directory(status)) {
      total = saturating_add(total, dir_size(item.path()));
    }
  }
  return total;
}

// Capital digits are refused, which leaves one spelling per hash or revision; revisions also
// become folder names and are compared as text.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// A plain name: travels into URLs and folder names unencoded, so only these characters.
bool plain_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && std::ranges::all_of(text, name_char);
}

// Each part between slashes must be a plain name. A leading, trailing or doubled slash yields an
// empty part, so "/a", "a/" and "a//b" are refused, as is "a/../b".
bool relative_file_path(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    if (!plain_name(text.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Model files share their folder with the receipt, so a top-level file of this name would
  // collide with it. "sub/verified.json" is allowed.
  return text != "verified.json";
}

// Exactly one slash is accepted: in "a/b/c" the rest after the first slash is "b/c", and a slash
// is no name character.
bool repository_name(std::string_view text) {
  const auto slash = text.find('/');
  return slash != std::string_view::npos && plain_name(text.substr(0, slash)) && plain_name(text.substr(slash + 1));
}

WorkspaceError fault(const std::string& where, std::string_view what) {
  return WorkspaceError::internal("Model table: " + where + ": " + std::string(what));
}

// Where null is allowed it reads as empty text, but the key itself must be present in either case.
Result<std::string> text_field(const json& object, const char* key, const std::string& where, bool nullable = false) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fault(where, std::string("missing ") + key));
  if (nullable && it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(fault(where, std::string(key) + " is not text"));
  return it->get<std::string>();
}

// Refusing unknown keys also catches a misspelt optional one, such as "pending", which would
// otherwise look merely absent.
Status only_keys(const json& object, std::initializer_list<std::string_view> keys, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(keys, key) == keys.end()) return std::unexpected(fault(where, "unknown key " + key));
  }
  return {};
}

Result<ModelFile> parse_file(const json& value, const std::string& where, bool pinned) {
  if (!value.is_object()) return std::unexpected(fault(where, "a file is not an object"));
  TRY_VOID(only_keys(value, {"path", "size", "sha256"}, where));
  ModelFile file;
  file.path = TRY(text_field(value, "path", where));
  if (!relative_file_path(file.path)) return std::unexpected(fault(where, "bad file path " + file.path));
  // From here on faults name the file too, for example "some-model/weights/a.bin", since one
  // source can list many files.
  const std::string at = where + "/" + file.path;
  file.sha256 = TRY(text_field(value, "sha256", at, !pinned));
  const auto size = value.find("size");
  if (size == value.end()) return std::unexpected(fault(at, "missing size"));
  // An unsigned number is taken in either case. Null passes only in an unpinned entry and leaves
  // the size as constructed; a negative number, a fraction or text is a fault.
  if (size->is_number_unsigned()) {
    file.size = size->get<std::uint64_t>();
  } else if (pinned || !size->is_null()) {
    return std::unexpected(fault(at, "size is not an unsigned number"));
  }
  if (!file.sha256.empty() && !lower_hex(file.sha256, 64)) return std::unexpected(fault(at, "bad SHA-256"));
  return file;
}

Result<ModelSource> parse_source(const json& value, const std::string& where, bool pinned) {
  if (!value.is_object()) return std::unexpected(fault(where, "a source is not an object"));
  TRY_VOID(only_keys(value, {"repository", "revision", "files"}, where));
  ModelSource source;
  source.repository = TRY(text_field(value, "repository", where));
  if (!repository_name(source.repository)) return std::unexpected(fault(where, "bad repository"));
  source.revision = TRY(text_field(value, "revision", where, !pinned));
  // Null was read as empty text above, so only a revision that is given must have the 40 digits.
  if (!source.revision.empty() && !lower_hex(source.revision, 40)) return std::unexpected(fault(where, "bad revision"));
  const auto files = value.find("files");
  if (files == value.end() || !files->is_array() || files->empty()) {
    return std::unexpected(fault(where, "no files"));
  }
  for (const auto& file : *files) source.files.push_back(TRY(parse_file(file, where, pinned)));
  return source;
}

Result<ModelManifest> parse_entry(const json& value, std::size_t index) {
  // Until the id has been checked, the position is the only name for the entry: index 0 is
  // reported as "model 1". After that the id takes over.
  std::string where = "model " + std::to_string(index + 1);
  if (!value.is_object()) return std::unexpected(fault(where, "not an object"));
  TRY_VOID(only_keys(value, {"id", "name", "capabilities", "licence", "pending", "sources"}, where));
  ModelManifest entry;
  entry.id = TRY(text_field(value, "id", where));
  // The id becomes a folder name. prune_superseded deletes folders starting with "staging-" or
  // ".staging-" before it looks at known ids, so a model with such an id would lose its files.
  if (!plain_name(entry.id) || entry.id.starts_with("staging-") || entry.id.starts_with(".")) {
    return std::unexpected(fault(where, "bad id"));
  }
  where = entry.id;
  entry.name = TRY(text_field(value, "name", where));
  entry.license = TRY(text_field(value, "licence", where));
  if (value.contains("pending")) {
    entry.pending = TRY(text_field(value, "pending", where));
    if (entry.pending.empty()) return std::unexpected(fault(where, "empty pending"));
  }
  const auto capabilities = value.find("capabilities");
  if (capabilities == value.end() || !capabilities->is_array() || capabilities->empty()) {
    return std::unexpected(fault(where, "no capabilities"));
  }
  for (const auto& word : *capabilities) {
    // A word that is not text becomes an empty optional, so the single test below covers wrong
    // types, unknown words and duplicates.
    const auto found = word.is_string() ? domain::speech::kModelCapabilityWords.find(word.get<std::string>())
                                        : std::optional<ModelCapability>();
    if (!found || std::ranges::find(entry.capabilities, *found) != entry.capabilities.end()) {
      return std::unexpected(fault(where, "bad capability"));
    }
    entry.capabilities.push_back(*found);
  }
  const auto sources = value.find("sources");
  if (sources == value.end() || !sources->is_array() || sources->empty()) {
    return std::unexpected(fault(where, "no sources"));
  }
  // Shared by all sources of the entry, because their files land in one folder. The same path in
  // two sources would make one file overwrite the other.
  std::set<std::string> paths;
  for (const auto& source : *sources) {
    // The pinned flag is passed down to the source and its files, where it decides whether
    // revision, hash and size may be null.
    entry.sources.push_back(TRY(parse_source(source, where, entry.pinned())));
    for (const auto& file : entry.sources.back().files) {
      if (!paths.insert(file.path).second) return std::unexpected(fault(where, "file listed twice: " + file.path));
      // Totals are derived from the files and not read from the table: files of 100 and 250 bytes
      // give 350 bytes and a count of 2. The receipt is later compared with both numbers.
      entry.total_bytes = saturating_add(entry.total_bytes, file.size);
      ++entry.file_count;
    }
  }
  // The first source stands for the model in to_info. It exists, since an empty list was refused
  // above; the folder name uses the revisions of all sources.
  entry.repo_id = entry.sources.front().repository;
  entry.revision = entry.sources.front().revision;
  return entry;
}

Result<std::vector<ModelManifest>> load_active() {
  // With the constant false the variable is not consulted. An empty value counts as unset and
  // leads to the built-in table.
  if constexpr (hub::kEnvironmentOverrides) {
    if (const char* file = std::getenv("TALVORIN_MODEL_MANIFEST"); file != nullptr && *file != '\0') {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      // A file that can't be opened leaves the stream failed and is caught here. An empty file is
      // not, but the parser refuses its empty text.
      if (!in) return std::unexpected(WorkspaceError::internal("The test model table could not be read."));
      return parse_manifest(text.str());
    }
  }
  return parse_manifest(builtin_manifest_text());
}

const std::vector<ModelManifest>& active() {
  // A local static is initialised once even when several threads arrive together, and the others
  // wait for it. The vector is not changed afterwards, so readers need no lock.
  static const std::vector<ModelManifest> table = [] {
    auto loaded = load_active();
    if (!loaded) {
      // The table is build data checked by the tests; a broken one is a broken build.
      platform::log::error("models: the model table does not load");
      std::abort();
    }
    return std::move(*loaded);
  }();
  return table;
}

bool is_known_id(std::string_view name) {
  return std::ranges::any_of(active(), [&](const ModelManifest& entry) { return entry.id == name; });
}

// A plain file of exactly `size` bytes, the path itself not a symbolic link.
bool plain_file_of_size(const fs::path& path, std::uint64_t size) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size;
}

}  // namespace

bool ModelManifest::serves(ModelCapability wanted) const {
  return std::ranges::find(capabilities, wanted) != capabilities.end();
}

// The pointers lead into this manifest, so the result must not outlive it or a change to its
// sources. Order follows the sources, then their files.
std::vector<std::pair<const ModelSource*, const ModelFile*>> ModelManifest::files() const {
  std::vector<std::pair<const ModelSource*, const ModelFile*>> out;
  for (const auto& source : sources) {
    for (const auto& file : source.files) out.emplace_back(&source, &file);
  }
  return out;
}

// Joins the revisions of all sources, so a change in any one gives a new folder. With revisions
// "a1" and none, the result would read "a1_unpinned".
std::string ModelManifest::installation_revision() const {
  std::string joined;
  for (const auto& source : sources) {
    if (!joined.empty()) joined += '_';
    joined += source.revision.empty() ? std::string("unpinned") : source.revision;
  }
  return joined;
}

domain::speech::ModelInfo ModelManifest::to_info() const { return {id, name, repo_id, revision, license, total_bytes}; }

std::string unpinned_refusal(const ModelManifest& entry) {
  return "The " + entry.name +
         " can't be downloaded: this version of Talvorin doesn't list its verified files yet. "
         "Install an update of Talvorin to get it.";
}

Result<std::vector<ModelManifest>> parse_manifest(std::string_view json_text) {
  const auto document = json::parse(json_text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::unexpected(fault("file", "not a JSON object"));
  }
  TRY_VOID(only_keys(document, {"format", "note", "models"}, "file"));
  const auto format = document.find("format");
  // Compared as a JSON value, so the text "1" is refused just like any other number.
  if (format == document.end() || *format != 1) return std::unexpected(fault("file", "unknown format"));
  const auto rows = document.find("models");
  if (rows == document.end() || !rows->is_array() || rows->empty()) return std::unexpected(fault("file", "no models"));
  std::vector<ModelManifest> table;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto entry = TRY(parse_entry((*rows)[i], i));
    // Ids name folders and lookups stop at the first match, so a second entry with the same id
    // would share the folder and stay out of reach.
    if (!ids.insert(entry.id).second) return std::unexpected(fault(entry.id, "id listed twice"));
    table.push_back(std::move(entry));
  }
  return table;
}

std::span<const ModelManifest> manifest() { return active(); }

// An unknown id gives the first entry and no error, so a caller that must tell the difference has
// to compare the id of the result. The table is never empty, because parse_manifest refuses one
// without models.
const ModelManifest& manifest_entry(std::string_view id) {
  for (const auto& entry : active()) {
    if (entry.id == id) return entry;
  }
  return active().front();
}

std::uint64_t pack_total_bytes() {
  std::uint64_t total = 0;
  for (const auto& entry : active()) total = saturating_add(total, entry.total_bytes);
  return total;
}

// For id "m" and installation revision "abc" this is models/m/abc, and the staging folder is its
// sibling models/m/abc.partial. Sharing a parent is what lets promote swap them by renaming.
fs::path model_ready_dir(const fs::path& models, const ModelManifest& entry) {
  return models / entry.id / entry.installation_revision();
}

fs::path model_partial_dir(const fs::path& models, const ModelManifest& entry) {
  return models / entry.id / (entry.installation_revision() + ".partial");
}

bool is_model_installed(const fs::path& models, const ModelManifest& entry) {
  // An entry that is not pinned counts as not installed whatever lies on disk.
  if (!entry.pinned()) return false;
  const auto ready = model_ready_dir(models, entry);
  const auto receipt = read_receipt(ready);
  // The receipt must agree with the current table, not just exist. If the table changes a total or
  // the file count, an older folder stops counting as installed even under the same revision.
  if (!receipt || receipt->model_id != entry.id || receipt->revision != entry.installation_revision() ||
      receipt->total_bytes != entry.total_bytes || receipt->file_count != entry.file_count) {
    return false;
  }
  // Files may vanish or be cut short after the receipt was written, so each one is looked at
  // again. Only type and length are compared; hashing whole models here would be slow.
  return std::ranges::all_of(entry.files(), [&](const auto& pair) {
    return plain_file_of_size(ready / pair.second->path, pair.second->size);
  });
}

bool is_pack_installed(const fs::path& models) {
  return std::ranges::all_of(active(), [&](const ModelManifest& entry) { return is_model_installed(models, entry); });
}

std::uint64_t model_bytes_on_disk(const fs::path& models, const ModelManifest& entry) {
  // Once installed, the staging folder no longer matters and the listed total is the answer.
  if (is_model_installed(models, entry)) return entry.total_bytes;
  const auto staging = model_partial_dir(models, entry);
  std::uint64_t total = 0;
  for (const auto& [source, file] : entry.files()) {
    std::error_code ec;
    const auto length = fs::file_size(staging / file->path, ec);
    // A missing file adds nothing, and a longer one counts only up to its listed size: 120 bytes
    // on disk for a listed 100 add 100.
    if (!ec) total = saturating_add(total, std::min<std::uint64_t>(length, file->size));
  }
  return std::min(total, entry.total_bytes);
}
// Each model adds at most its listed total, so the sum can't exceed pack_total_bytes and a
// progress share stays within 100 per cent.
std::uint64_t bytes_on_disk(const fs::path& models) {
  std::uint64_t total = 0;
  for (const auto& entry : active()) total = saturating_add(total, model_bytes_on_disk(models, entry));
  return total;
}

std::optional<std::uint64_t> available_disk_bytes(const fs::path& path) {
  // The nearest existing folder stands for a models folder not created yet.
  fs::path probe = path;
  std::error_code ec;
  // Climbs until something exists: if /data is there but /data/models is not, /data is measured. A
  // relative path with no existing part ends empty and gives no answer.
  while (!probe.empty() && !fs::exists(probe, ec)) {
    if (probe == probe.parent_path()) break;
    probe = probe.parent_path();
  }
  struct statvfs info {};
  if (probe.empty() || ::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. Both are widened
  // before multiplying: 2,000,000 blocks of 4,096 bytes are 8,192,000,000 bytes, more than 32 bits
  // hold.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// Works on the top level only, so older revisions inside the folder of a known model stay. It must
// not run while something still uses a staging folder at that level, since those are removed by
// name alone.
void prune_superseded(const fs::path& models) {
  std::error_code ec;
  fs::directory_iterator it(models, ec);
  if (ec) return;
  for (const auto& item : it) {
    // Each status call sets ec anew, so a removal that failed for one item does not stop the rest.
    // Links are left alone, whatever their name.
    const auto status = item.symlink_status(ec);
    if (ec || fs::is_symlink(status)) continue;
    const std::string name = item.path().filename().string();
    const bool leftover = name.starts_with("staging-") || name.starts_with(".staging-");
    if (leftover) {
      if (fs::is_regular_file(status) || fs::is_directory(status)) fs::remove_all(item.path(), ec);
      continue;
    }
    // Plain files that are not staging leftovers stay, as do folders whose name is an id in the
    // table; what is left is removed as a whole.
    if (fs::is_regular_file(status) || is_known_id(name)) continue;
    platform::log::info("models: removing an obsolete model folder");
    fs::remove_all(item.path(), ec);
  }
}

std::string model_fingerprint(const ModelManifest& entry) {
  // "@" can't occur in an id, so two different pairs of id and revision can't join to the same
  // text. File sizes and hashes are not part of the key: changing them alone leaves the
  // fingerprint as it was.
  const std::string key = entry.id + "@" + entry.installation_revision();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return core::base::lower_hex(digest);
}

// Computed from the table on each call; as the table is fixed once loaded, the result stays the
// same while the process runs.
std::string embedding_fingerprint() { return model_fingerprint(manifest_entry(kEmbeddingId)); }
std::string reranker_fingerprint() { return model_fingerprint(manifest_entry(kRerankerId)); }

}  // namespace talvorin::ondevice::models
