// client_export/: one client's records written, unencrypted, into a new folder inside a folder
// the clinician chose. All records come from one read snapshot on a connection of the export's
// own; everything is written into a hidden staging folder (".talvorin-records-" and six
// characters) that is published by one rename under "<client> records <date>", taking " (n)"
// for n up to 100 and never replacing a folder. Before publication every failure or
// cancellation removes the staging folder, so the destination is left as it was; the workspace
// is written only for the activity record after publication.
//
// The export stops at its next check once the job's stop token is set or the vault's close
// generation moves (a lock, sign-out or restore). Blocking: run it on the blocking pool under
// the workspace guard. The codec is used from the calling thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "core/secret/secret_bytes.hpp"
#include "domain/notes/note_records.hpp"
#include "core/audio/media_source.hpp"
#include "vault/recording/media.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::client_export {

// The two artefacts that need the speech worker.
class ClientExportCodec {
 public:
  virtual ~ClientExportCodec() = default;
  virtual Result<core::secret::SecretBytes> render_pdf(const domain::notes::NoteDocument& document) = 0;
  // Writes `destination` itself; nothing is left there on failure.
  virtual Status remux_audio(core::audio::MediaSource& reader, const vault::recording::media::StoredMediaObject& object,
                             const std::filesystem::path& destination) = 0;
};

using ResolveWorker = std::function<Result<std::filesystem::path>()>;

// The document worker, started once per PDF and once per audio file.
class NativeClientExportCodec final : public ClientExportCodec {
 public:
  NativeClientExportCodec(ResolveWorker resolve, std::stop_token stop)
      : resolve_(std::move(resolve)), stop_(std::move(stop)) {}
  Result<core::secret::SecretBytes> render_pdf(const domain::notes::NoteDocument& document) override;
  Status remux_audio(core::audio::MediaSource& reader, const vault::recording::media::StoredMediaObject& object,
                     const std::filesystem::path& destination) override;

 private:
  ResolveWorker resolve_;
  std::stop_token stop_;
};

// `now_ms` is the export time (milliseconds since the Unix epoch, UTC), taken once by the
// caller; it names the folder and dates the activity record. `staging_records` is the private
// folder where the staging folder is recorded while it exists (staging_record.hpp); empty: none.
// Returns the published folder.
Result<std::filesystem::path> export_selected(vault::Vault& vault, std::string_view client_id,
                                              const std::filesystem::path& destination, std::int64_t now_ms,
                                              ClientExportCodec& codec, std::stop_token stop,
                                              const std::filesystem::path& staging_records = {});

// Moves `staging` into `destination` under `name`, or `name (n)` for the first n from 2 to 100
// not taken; never replaces anything. `staging` is gone afterwards on every path.
Result<std::filesystem::path> publish_directory(const std::filesystem::path& staging,
                                                const std::filesystem::path& destination, std::string_view name);

}  // namespace talvorin::services::client_export
