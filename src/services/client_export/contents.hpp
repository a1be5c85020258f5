// What the generated files of a client records export hold: the README, the plain-text and
// JSON transcripts, each session's provenance record, and names made safe for folders. Pure
// functions of records already read; no I/O. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/session_transcript.hpp"
#include "vault/client_export/client_export.hpp"
#include "vault/recording/media.hpp"

namespace talvorin::services::client_export {

extern const std::string_view kReadme;

// "Talvorin transcript", the session's type and date, then "[time] speaker: text" per line.
std::string transcript_text(const domain::session::SessionRecord& session,
                            const std::vector<domain::session::TranscriptLineRecord>& lines);

// The transcript record followed by the session's speakers, in the record's own member order.
nlohmann::ordered_json transcript_record(const domain::session::SessionRecord& session,
                                         const domain::session::SessionTranscript& transcript);

// Letters, digits (Unicode), space, "-" and "_" only; at most 50 of them; trimmed; "Client" if empty.
std::string safe_component(std::string_view text);

// The draft's generation receipt with the learned examples replaced by their count; null for
// a note written by hand.
Result<nlohmann::json> generation_for_export(
    const std::optional<domain::notes::summary::SummaryProvenance>& provenance);

// The `notes` entry of a finalised version; keys ascending.
Result<nlohmann::json> note_provenance(const vault::client_export::ExportedNoteVersion& version);

// The provenance record of one session folder; keys ascending at every level.
nlohmann::json session_provenance(const domain::session::SessionRecord& session,
                                  const std::optional<domain::session::SessionTranscript>& transcript,
                                  const std::optional<vault::recording::media::StoredMediaObject>& audio,
                                  std::vector<nlohmann::json> notes);

}  // namespace talvorin::services::client_export
