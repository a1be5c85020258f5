// One client's records as a consistent read-only picture for an export: a separate
// query-only connection inside one read transaction, so nothing committed meanwhile mixes
// in. Sessions are walked one at a time; audio is read one stored chunk at a time. Takes
// none of the vault's locks; a snapshot and its readers are used by one thread at a time,
// and readers must be dropped before their snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/client/client.hpp"
#include "domain/notes/note_records.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/session_transcript.hpp"
#include "core/audio/media_source.hpp"
#include "vault/database.hpp"
#include "vault/recording/media.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::client_export {

struct ExportedSession {
  domain::session::SessionRecord session;
  std::optional<domain::session::SessionTranscript> transcript;
  std::vector<std::int64_t> note_versions;  // ascending
};

// A finalised note version as stored (its digest checked), the note document made from it for
// rendering (review marks removed, header from the client, the session and the version) and the
// provenance of its generated draft, checked against the version's source.
struct ExportedNoteVersion {
  domain::notes::NoteVersion version;
  domain::notes::NoteDocument document;
  std::optional<domain::notes::summary::SummaryProvenance> provenance;
};

class SnapshotMediaReader final : public core::audio::MediaSource {
 public:
  SnapshotMediaReader(Connection& connection, recording::media::StoredMediaObject object);
  SnapshotMediaReader(SnapshotMediaReader&&) = default;
  ~SnapshotMediaReader() override;

  const recording::media::StoredMediaObject& object() const { return object_; }
  // Never crosses a chunk boundary; 0 at or beyond the end.
  std::expected<std::size_t, core::audio::ReadError> read(std::span<std::uint8_t> buffer) override;
  std::expected<std::uint64_t, core::audio::ReadError> seek(core::audio::SeekFrom from, std::int64_t offset) override;
  bool is_seekable() const override { return true; }
  std::optional<std::uint64_t> byte_len() const override { return object_.byte_len; }
  std::uint64_t position() const { return position_; }

 private:
  std::expected<void, core::audio::ReadError> load(std::uint64_t index);

  Connection* connection_;
  recording::media::StoredMediaObject object_;
  std::optional<std::uint64_t> cached_index_;
  std::vector<std::uint8_t> cached_;
  std::uint64_t position_ = 0;
};

class ClientExportSnapshot {
 public:
  static Result<ClientExportSnapshot> open(Vault& vault, std::string_view client_id);

  const domain::client::ClientRecord& client() const { return client_; }
  Result<std::optional<ExportedSession>> next_session();
  // `session` is the record `next_session` returned for the version's session.
  Result<ExportedNoteVersion> version(const domain::session::SessionRecord& session, std::int64_t version);
  Result<SnapshotMediaReader> media_reader(std::string_view media_id);

 private:
  ClientExportSnapshot(domain::client::ClientRecord client, std::unique_ptr<Connection> connection)
      : client_(std::move(client)), connection_(std::move(connection)) {}

  domain::client::ClientRecord client_;
  std::optional<std::string> cursor_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace talvorin::vault::client_export
