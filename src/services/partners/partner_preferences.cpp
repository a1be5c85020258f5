/*
 * Keeps one small JSON file per vault owner, holding the state of an invitation and a pin. Reads
 * take a strict path that sorts faults into three kinds, and the public functions turn those into
 * Refused or Unavailable. A change first loads what is stored, salvaging a damaged file field by
 * field, then combines it with the new values and replaces the file by a rename.
 * `save_preferences` itself compares nothing with the stored file; the rules against moving back
 * are in `update_preferences`.
 */
#include "services/partners/partner_preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/base/hex.hpp"
#include "domain/json_input.hpp"
#include "domain/partners/partners_inputs.hpp"
#include "platform/log/log.hpp"
#include "vault/open.hpp"

namespace talvorin::services::partners {

using domain::partners::PartnerFailureCode;
using domain::partners::PartnerInvitation;
using domain::partners::PartnerPin;
namespace fs = std::filesystem;

namespace {

std::unexpected<PartnerFailure> file_fail(PartnerFailureCode code) {
  return std::unexpected(PartnerFailure{code, std::nullopt});
}

// The kind decides what a write may do: Damaged lets `load_for_write` salvage and replace the
// file, while Io and Refused stop it with the file untouched.
enum class LoadFault { Io, Damaged, Refused };

// The file's text; nothing when there is no file. Larger than the limit is damage.
std::expected<std::optional<std::string>, LoadFault> read_text(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing file or folder gives ENOENT, a plain file in the folder's place ENOTDIR; both
    // count as nothing stored yet and not as a fault.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(LoadFault::Io);
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(LoadFault::Io);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxPreferencesBytes) return std::unexpected(LoadFault::Damaged);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(LoadFault::Io);
  std::string text;
  std::array<char, 1024> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(LoadFault::Io);
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // The file may have grown since `stat`, so the limit is applied again to what was really read;
    // the text passes it by one buffer of 1024 bytes at most.
    if (text.size() > kMaxPreferencesBytes) {
      ::close(fd);
      return std::unexpected(LoadFault::Damaged);
    }
  }
  ::close(fd);
  return text;
}

// The page's record reader over the given stored fields, with the subject this file never stores.
domain::Decoded<PartnerPreferences> record_of(const nlohmann::json& fields, const vault::VaultOwner& owner) {
  // A field missing from `fields` stays missing here and is not turned into null, which lets
  // `salvage` hand over one field at a time.
  nlohmann::json record = nlohmann::json::object();
  record["subject"] = owner.subject();
  if (fields.contains("invitation")) record["invitation"] = fields.at("invitation");
  if (fields.contains("pin")) record["pin"] = fields.at("pin");
  return PartnerPreferences::from_json(record);
}

std::expected<PartnerPreferences, LoadFault> load(const fs::path& folder, const vault::VaultOwner& owner) {
  auto text = read_text(preference_path(folder, owner));
  if (!text) return std::unexpected(text.error());
  if (!*text) return PartnerPreferences{owner.subject(), std::nullopt, std::nullopt};
  auto parsed = domain::parse_text(**text);
  if (!parsed || !parsed->is_object()) return std::unexpected(LoadFault::Damaged);
  auto reader = domain::FieldReader::open(*parsed, {{"invitation", true}, {"pin", true}});
  if (!reader) return std::unexpected(LoadFault::Damaged);
  auto stored = record_of(*parsed, owner);
  if (!stored) return std::unexpected(LoadFault::Damaged);
  // From here on the file reads well and its content is at fault. That is Refused and not Damaged,
  // so a later write will not replace the file.
  if (!stored->validate()) return std::unexpected(LoadFault::Refused);
  if (stored->pin && stored->pin->root != kPartnerRoot) return std::unexpected(LoadFault::Refused);
  return std::move(*stored);
}

PartnerFailure failure_of(LoadFault fault) {
  return {fault == LoadFault::Refused ? PartnerFailureCode::Refused : PartnerFailureCode::Unavailable, std::nullopt};
}

// What a damaged file still says, field by field: a field that reads and holds on its own is
// kept, so damage beside a "sent" invitation or a stored pin does not move either back.
PartnerPreferences salvage(const fs::path& folder, const vault::VaultOwner& owner) {
  PartnerPreferences kept{owner.subject(), std::nullopt, std::nullopt};
  auto text = read_text(preference_path(folder, owner));
  if (!text || !*text) return kept;
  nlohmann::json parsed;
  try {
    // Repeated keys: the last one is what a lenient reader sees; the strict read refused them.
    parsed = nlohmann::json::parse(**text);
  } catch (const nlohmann::json::exception&) {
    return kept;
  }
  if (!parsed.is_object()) return kept;
  for (const char* key : {"invitation", "pin"}) {
    if (!parsed.contains(key)) continue;
    auto field = record_of(nlohmann::json{{key, parsed.at(key)}}, owner);
    if (!field || !field->validate()) continue;
    if (field->invitation) kept.invitation = field->invitation;
    // A pin under another root is left out and the rest is kept, whereas in an undamaged file the
    // same pin makes `load` answer Refused.
    if (field->pin && field->pin->root == kPartnerRoot) kept.pin = field->pin;
  }
  return kept;
}

// For a write: a damaged file is read as far as it can be and then replaced. A file of which
// nothing can be read counts as none: refusing every save over it would shut the clinician out
// of the programme for good with nothing they could do, and it guards no more than a deleted
// file does.
std::expected<PartnerPreferences, PartnerFailure> load_for_write(const fs::path& folder,
                                                                 const vault::VaultOwner& owner) {
  auto loaded = load(folder, owner);
  if (loaded) return std::move(*loaded);
  if (loaded.error() != LoadFault::Damaged) return std::unexpected(failure_of(loaded.error()));
  auto kept = salvage(folder, owner);
  platform::log::warning("partners: damaged preferences file replaced kept_invitation={} kept_pin={}",
                         kept.invitation.has_value(), kept.pin.has_value());
  return kept;
}

std::string temporary_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> random{};
  // An empty name tells the caller that there were no random bytes. Otherwise six characters
  // follow ".tmp", each picked by remainder: byte 64 gives 64 % 62 = 2, the letter c.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return {};
  std::string name = ".tmp";
  for (unsigned char byte : random) name.push_back(kAlphabet[byte % kAlphabet.size()]);
  return name;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write leaves the rest in `text` for the next round; a return of 0 counts as failure,
    // so the loop cannot spin without progress.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path preference_path(const fs::path& folder, const vault::VaultOwner& owner) {
  // The newline keeps the parts apart: without it issuer "ab" with subject "c" and issuer "a" with
  // subject "bc" would share one file. SHA-256 gives 64 hexadecimal digits, so the name has a
  // fixed length and no character a path could trip over.
  const std::string identity = owner.issuer() + "\n" + owner.subject();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(identity.data(), identity.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return folder / (core::base::lower_hex(std::span(digest.data(), length)) + ".json");
}

PartnerResult<PartnerPreferences> load_preferences(const fs::path& folder, const vault::VaultOwner& owner) {
  auto loaded = load(folder, owner);
  if (!loaded) return std::unexpected(failure_of(loaded.error()));
  return std::move(*loaded);
}

PartnerResult<void> save_preferences(const fs::path& folder, const vault::VaultOwner& owner,
                                     const PartnerPreferences& preferences) {
  if (!vault::ensure_private_dir(folder)) return file_fail(PartnerFailureCode::Unavailable);
  nlohmann::ordered_json stored;
  stored["invitation"] =
      preferences.invitation ? nlohmann::ordered_json(as_str(*preferences.invitation)) : nlohmann::ordered_json();
  stored["pin"] = preferences.pin ? preferences.pin->to_json() : nlohmann::ordered_json();
  const std::string text = stored.dump();
  // O_EXCL refuses a name that is taken, and only then is another one tried, up to 8 in all; other
  // errors end the save at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = temporary_name();
    if (name.empty()) return file_fail(PartnerFailureCode::Unavailable);
    const fs::path temporary = folder / name;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return file_fail(PartnerFailureCode::Unavailable);
    // The bytes are synced before the rename puts them under the real name, so a reader finds the
    // old file or the complete new one, not a part. `fchmod` sets the mode to 0600 whatever the
    // umask took away.
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), preference_path(folder, owner).c_str()) != 0) {
      ::unlink(temporary.c_str());
      return file_fail(PartnerFailureCode::Unavailable);
    }
    // The rename itself survives a crash once the folder is synced.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }
  return file_fail(PartnerFailureCode::Unavailable);
}

PartnerResult<void> update_preferences(const fs::path& folder, const vault::VaultOwner& owner,
                                       PartnerPreferences preferences) {
  if (auto valid = preferences.validate(); !valid) return std::unexpected(valid.error());
  if (preferences.pin && preferences.pin->root != kPartnerRoot) return file_fail(PartnerFailureCode::Refused);
  auto stored = load_for_write(folder, owner);
  if (!stored) return std::unexpected(stored.error());
  if (stored->pin) {
    if (!preferences.pin) {
      // Leaving the pin out does not clear it: the stored one is carried over.
      preferences.pin = stored->pin;
    } else {
      const PartnerPin& before = *stored->pin;
      const PartnerPin& after = *preferences.pin;
      // With epoch 3 and team A stored, epoch 3 with team A passes and so does epoch 4 with team
      // B; epoch 2, or epoch 3 with team B, is Refused. A team can change only together with a
      // higher epoch.
      const bool forward = after.root == before.root && after.epoch >= before.epoch &&
                           (after.epoch != before.epoch || after.team_id == before.team_id);
      if (!forward) return file_fail(PartnerFailureCode::Refused);
    }
  }
  // Sent is final: a caller that passes no invitation or an earlier state still has Sent written
  // back.
  if (stored->invitation == PartnerInvitation::Sent) preferences.invitation = PartnerInvitation::Sent;
  return save_preferences(folder, owner, preferences);
}

PartnerResult<void> mark_invitation_sent(const fs::path& folder, const vault::VaultOwner& owner) {
  // Starts from the stored record so that its pin is written back with the new state; saving a
  // fresh record would drop the pin.
  auto stored = load_for_write(folder, owner);
  if (!stored) return std::unexpected(stored.error());
  stored->invitation = PartnerInvitation::Sent;
  return save_preferences(folder, owner, *stored);
}

}  // namespace talvorin::services::partners
