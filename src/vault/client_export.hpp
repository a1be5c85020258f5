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

#include "domain/client.hpp"
#include "domain/session_record.hpp"
#include "domain/session_transcript.hpp"
#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault {
class Vault;
}

namespace talvorin::vault::client_export {

struct ExportedSession {
  domain::session::SessionRecord session;
  std::optional<domain::session::SessionTranscript> transcript;
  std::vector<std::int64_t> note_versions;  // ascending
};

// The stored source of a note version and the provenance of its generated draft.
struct ExportedNoteVersion {
  std::int64_t version = 0;
  std::optional<std::string> source_kind;
  std::optional<std::int64_t> source_revision, source_speaker_revision;
  nlohmann::json document;
  std::optional<nlohmann::json> provenance;  // the stored generation provenance object
};

enum class ReadErrorKind { Other, InvalidData, InvalidInput };
struct ReadError {
  ReadErrorKind kind;
  std::string message;
};
enum class SeekFrom { Start, End, Current };

class SnapshotMediaReader {
 public:
  SnapshotMediaReader(Connection& connection, std::string media_id, std::uint64_t byte_len, std::uint64_t chunk_size);
  SnapshotMediaReader(SnapshotMediaReader&&) = default;
  ~SnapshotMediaReader();

  // Never crosses a chunk boundary; 0 at or beyond the end.
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer);
  std::expected<std::uint64_t, ReadError> seek(SeekFrom from, std::int64_t offset);
  std::uint64_t position() const { return position_; }
  std::uint64_t byte_len() const { return byte_len_; }

 private:
  std::expected<void, ReadError> load(std::uint64_t index);

  Connection* connection_;
  std::string media_id_;
  std::uint64_t byte_len_ = 0;
  std::uint64_t chunk_size_ = 0;
  std::optional<std::uint64_t> cached_index_;
  std::vector<std::uint8_t> cached_;
  std::uint64_t position_ = 0;
};

class ClientExportSnapshot {
 public:
  static Result<ClientExportSnapshot> open(Vault& vault, std::string_view client_id);

  const domain::client::ClientRecord& client() const { return client_; }
  Result<std::optional<ExportedSession>> next_session();
  Result<ExportedNoteVersion> version(std::string_view session_id, std::int64_t version);
  Result<SnapshotMediaReader> media_reader(std::string_view media_id);

 private:
  ClientExportSnapshot(domain::client::ClientRecord client, std::unique_ptr<Connection> connection)
      : client_(std::move(client)), connection_(std::move(connection)) {}

  domain::client::ClientRecord client_;
  std::optional<std::string> cursor_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace talvorin::vault::client_export
