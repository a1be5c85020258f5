// First: its `platform::` names are the global ones, which talvorin::platform would hide.
#include "ondevice/document/document_runner.hpp"
//
#include "services/client_export/client_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/base/try.hpp"
#include "domain/audit/audit.hpp"
#include "domain/identifier.hpp"
#include "domain/uuid.hpp"
#include "ondevice/client_audio_export/client_audio_export.hpp"
#include "services/chosen_file/private_file.hpp"
#include "services/client_export/contents.hpp"
#include "services/client_export/markdown.hpp"
#include "services/client_export/staging_record.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/client_export/client_export.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::client_export {
namespace {

namespace fs = std::filesystem;

constexpr int kNameCandidates = 100;
// The length of "%PDF-", so acceptable_pdf can compare the whole mark without reading past the
// end.
constexpr std::size_t kMinPdfBytes = 5;
constexpr std::size_t kMaxPdfBytes = 8'388'608;

WorkspaceError export_failed() {
  return WorkspaceError::internal(
      "The client records could not be exported. Choose an available folder and try again.");
}
WorkspaceError workspace_changed() {
  return WorkspaceError::cancelled("The workspace changed. Export the client records again.");
}

// Nothing interrupts work in progress: a stop or a lock takes effect when the export next calls
// this. The generation is compared for inequality, so a workspace locked and opened again in the
// meantime still counts as changed.
Status check_epoch(const vault::Vault& vault, std::uint64_t start, const std::stop_token& stop) {
  if (stop.stop_requested() || vault.close_generation() != start) return std::unexpected(workspace_changed());
  return {};
}

int sync_fd(int fd) {
  int done;
  do {
    done = ::fsync(fd);
  } while (done != 0 && errno == EINTR);
  return done;
}

bool sync_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = sync_fd(fd) == 0;
  // close stands first in the condition so that it runs even when the sync failed.
  return ::close(fd) == 0 && synced;
}

// For folders flushed before publication. publish_directory calls sync_folder itself, because a
// failure there needs a different message.
Status sync_directory(const fs::path& path) {
  if (!sync_folder(path)) return std::unexpected(export_failed());
  return {};
}

// A folder that already exists is a failure as well, so two sessions cannot end up mixed in one.
Status make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(export_failed());
  return {};
}

// Uses the staged write even inside the staging folder, which flushes the content and sets mode
// 0600. The system's error code is replaced by the general export message.
Status write_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (!chosen_file::write_private_file_with(path, [&](int fd) { return chosen_file::write_all(fd, bytes); }))
    return std::unexpected(export_failed());
  return {};
}

Status write_text(const fs::path& path, std::string_view text) {
  return write_private(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Pretty-printed with a two-space indent and one closing newline.
template <class Json>
Status write_json(const fs::path& path, const Json& value) {
  auto written = chosen_file::write_private_file_with(path, [&](int fd) -> chosen_file::FileStatus {
    std::string text;
    try {
      // dump throws on a string that is not valid UTF-8. Caught inside the producer, that becomes
      // an ordinary error and the temporary file is removed; an exception leaving the producer
      // would skip that clean-up.
      text = value.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(chosen_file::make_error_code(chosen_file::ProducerError::ExportData));
    }
    return chosen_file::write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  });
  if (!written) return std::unexpected(export_failed());
  return {};
}

bool acceptable_pdf(const core::secret::SecretBytes& pdf) {
  static constexpr std::string_view kMagic = "%PDF-";
  // The size test has to come first, since the comparison below reads five bytes from the data.
  if (pdf.size() < kMinPdfBytes || pdf.size() > kMaxPdfBytes) return false;
  return std::equal(kMagic.begin(), kMagic.end(), pdf.data(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The day is taken in UTC: 1700000000000 gives 2023-11-14, whatever the local date was.
Result<std::string> export_date(std::int64_t now_ms) {
  using namespace std::chrono;
  // Seconds round towards negative infinity; a day the calendar cannot hold is refused.
  const auto seconds = floor<std::chrono::seconds>(milliseconds(now_ms));
  const auto day = year_month_day(floor<days>(sys_seconds(seconds)));
  if (!day.ok() || day.year() < year(0) || day.year() > year(9999)) return std::unexpected(export_failed());
  // Ten characters and the closing zero fit, because the year has been limited to four digits.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return std::string(text);
}

// What stays the same for all sessions of one export. The vault and the codec are references, so
// both must outlive it.
struct Run {
  vault::Vault& vault;
  ClientExportCodec& codec;
  // The close generation read before the snapshot was opened; check() compares against it.
  std::uint64_t epoch;
  std::stop_token stop;

  Status check() const { return check_epoch(vault, epoch, stop); }

  // Writes one session into a folder of its own under `sessions`. The checks stand around the slow
  // steps, so a stop during audio or PDF work is noticed before the next file is begun.
  Status session(vault::client_export::ClientExportSnapshot& snapshot, const fs::path& sessions,
                 const vault::client_export::ExportedSession& exported) const {
    const auto& record = exported.session;
    TRY_VOID(check());
    // The id keeps two sessions of the same day apart. A date such as 2023-11-14 passes
    // safe_component unchanged, as digits and hyphens are kept.
    const fs::path folder = sessions / (safe_component(record.date) + " " + record.id);
    TRY_VOID(make_folder(folder));
    TRY_VOID(write_json(folder / "session.json", domain::session::to_json(record)));
    if (!record.notes.empty()) TRY_VOID(write_text(folder / "session-notes.txt", record.notes));
    if (exported.transcript) {
      TRY_VOID(write_json(folder / "transcript.json", transcript_record(record, *exported.transcript)));
      TRY_VOID(write_text(folder / "transcript.txt", transcript_text(record, exported.transcript->lines)));
    }
    std::optional<vault::recording::media::StoredMediaObject> audio;
    if (record.media_id) {
      TRY_VOID(check());
      auto reader = TRY(snapshot.media_reader(*record.media_id));
      // The reader ends with this block, so its description is copied out for provenance.json.
      // Without a media id it stays empty and is written as null.
      audio = reader.object();
      TRY_VOID(codec.remux_audio(reader, reader.object(), folder / "audio.m4a"));
      TRY_VOID(check());
    }
    std::vector<nlohmann::json> notes;
    for (const std::int64_t number : exported.note_versions) {
      TRY_VOID(check());
      const auto version = TRY(snapshot.version(record, number));
      const auto stem = "note-v" + std::to_string(number);
      TRY_VOID(write_text(folder / (stem + ".md"), markdown::render(version.document)));
      notes.push_back(TRY(note_provenance(version)));
      const auto pdf = TRY(codec.render_pdf(version.document));
      // Rendering may take long; a stop in the meantime ends the export before this PDF is
      // written.
      TRY_VOID(check());
      if (!acceptable_pdf(pdf)) return std::unexpected(export_failed());
      TRY_VOID(write_private(folder / (stem + ".pdf"), pdf.span()));
    }
    // Comes last because it gathers what the steps above found: the audio description and one
    // entry per note version.
    TRY_VOID(write_json(folder / "provenance.json",
                        session_provenance(record, exported.transcript, audio, std::move(notes))));
    // The files were flushed as they were written; this flushes their entries in the folder.
    return sync_directory(folder);
  }
};

// Runs once the folder is published, so a failure here does not take the export back, and a failed
// recording says so in its message. That error keeps its original code.
Status record_export(vault::Vault& vault, std::string_view client_id, std::int64_t now_ms) {
  const auto object = domain::Uuid::parse(client_id);
  // A negative time, an id that does not parse or the nil id is refused before an event is built.
  if (now_ms < 0 || !object || object->is_nil()) return std::unexpected(export_failed());
  const domain::audit::AuditEvent event{now_ms, *object, domain::audit::AuditEventKind::ClientRecordsExported};
  if (auto recorded = vault::audit::activity_log::record_activity(vault, event); !recorded) {
    return std::unexpected(WorkspaceError(recorded.error().code(),
                                          "The client records were exported, but their activity record could not be "
                                          "verified. Unlock the workspace before continuing."));
  }
  return {};
}

}  // namespace

Result<core::secret::SecretBytes> NativeClientExportCodec::render_pdf(const domain::notes::NoteDocument& document) {
  // render_with_command is not given the stop token, so a stop during rendering is noticed only by
  // the caller's next check.
  if (stop_.stop_requested()) return std::unexpected(WorkspaceError::cancelled("The client export was stopped."));
  const auto program = TRY(resolve_());
  auto pdf = TRY(ondevice::document::render_with_command({program, {}}, ondevice::document::from_note(document)));
  // The copy must be made before the wipe below, which overwrites the plain string so that the
  // note's PDF does not linger in freed memory.
  auto out = core::secret::SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()});
  core::secret::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(pdf.data()), pdf.size()));
  return out;
}

Status NativeClientExportCodec::remux_audio(core::audio::MediaSource& reader,
                                            const vault::recording::media::StoredMediaObject& object,
                                            const fs::path& destination) {
  // Filled by position, so the order here has to follow the order of the struct's fields.
  const ondevice::client_audio_export::StoredAudioDescription stored{
      object.byte_len, object.pcm_frames, object.sample_rate, object.encoder_delay_frames, object.seek_index};
  return ondevice::client_audio_export::remux(resolve_, reader, stored, destination, stop_);
}

// Reserves a name with an empty folder, then renames the staging folder over it. A rename works
// only within one file system, so `staging` has to be on the same one as `destination`.
Result<fs::path> publish_directory(const fs::path& staging, const fs::path& destination, std::string_view name) {
  // Runs on every return. After a successful rename the path no longer exists and there is nothing
  // to remove.
  struct RemoveStaging {
    const fs::path& path;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_staging{staging};
  std::optional<fs::path> reserved;
  for (int n = 1; n <= kNameCandidates && !reserved; ++n) {
    const std::string candidate = n == 1 ? std::string(name) : std::string(name) + " (" + std::to_string(n) + ")";
    const fs::path path = destination / candidate;
    // mkdir tests and takes the name in one step, so no other program can claim it between a check
    // and its use. With "X" taken, the next try is "X (2)".
    if (::mkdir(path.c_str(), 0700) == 0) {
      reserved = path;
    } else if (errno != EEXIST) {
      return std::unexpected(export_failed());
    }
  }
  if (!reserved)
    return std::unexpected(
        WorkspaceError::conflict("The export folder names are already in use. Choose another folder."));
  // The reserved folder is ours and empty, so the rename may replace it.
  if (::rename(staging.c_str(), reserved->c_str()) != 0) {
    ::rmdir(reserved->c_str());
    return std::unexpected(export_failed());
  }
  // The export is already in place here, so a failed flush leaves it there and the message says
  // so.
  if (!sync_folder(destination)) {
    return std::unexpected(WorkspaceError::internal(
        "The client records were exported, but the folder could not be fully synced. Check the destination before "
        "exporting again."));
  }
  return *reserved;
}

Result<fs::path> export_selected(vault::Vault& vault, std::string_view client_id, const fs::path& destination,
                                 std::int64_t now_ms, ClientExportCodec& codec, std::stop_token stop,
                                 const fs::path& staging_records) {
  const auto id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  // The generation is read before the snapshot opens, so a lock while it opens is caught by the
  // check that follows.
  const Run run{vault, codec, vault.close_generation(), stop};
  if (stop.stop_requested()) return std::unexpected(workspace_changed());
  std::error_code resolved;
  const auto folder = fs::canonical(destination, resolved);
  // canonical also accepts a plain file, hence the separate test for a folder.
  if (resolved || !fs::is_directory(folder, resolved)) return std::unexpected(export_failed());

  // Held in an optional so that it can be ended before publication instead of at the end of the
  // function.
  std::optional<vault::client_export::ClientExportSnapshot> snapshot(
      TRY(vault::client_export::ClientExportSnapshot::open(vault, id)));
  TRY_VOID(run.check());
  auto staging = TRY(StagingFolder::create(staging_records, folder));
  TRY_VOID(write_text(staging.path() / "README.txt", kReadme));
  TRY_VOID(write_json(staging.path() / "client.json", snapshot->client().to_json()));
  const fs::path sessions = staging.path() / "sessions";
  TRY_VOID(make_folder(sessions));
  while (auto next = TRY(snapshot->next_session())) TRY_VOID(run.session(*snapshot, sessions, *next));

  // The inner folder is flushed before the one that holds it, and both before the rename makes
  // them visible under the final name.
  TRY_VOID(sync_directory(sessions));
  TRY_VOID(sync_directory(staging.path()));
  // The last check: a stop or lock after this no longer prevents publication.
  TRY_VOID(run.check());
  // Reads the client from the snapshot, so it must stay ahead of the reset. A client "A/B" gives
  // "AB records 2023-11-14".
  const auto name = safe_component(snapshot->client().name) + " records " + TRY(export_date(now_ms));
  snapshot.reset();  // ends the read transaction before anything is published
  const auto published = TRY(publish_directory(staging.path(), folder, name));
  // An error here reaches the caller in place of the path, although the folder exists.
  TRY_VOID(record_export(vault, id, now_ms));
  return published;
}

}  // namespace talvorin::services::client_export
