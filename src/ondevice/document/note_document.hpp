// A note ready for rendering or copying: its page header and its rich-text tree, serialised as
// the compact JSON payload of the document worker's requests. The serialised text is clinical
// and lives only in a wiping buffer.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/notes/note_records.hpp"
#include "core/ipc/workspace_error.hpp"
#include "protocol/document_header.hpp"
#include "core/secret/secret_bytes.hpp"

namespace talvorin::ondevice::document {

// The page header's shape is the protocol's; the writer below is the desktop's.
using ::talvorin::protocol::DocumentClinician;
using ::talvorin::protocol::DocumentFinalisation;
using ::talvorin::protocol::DocumentHeader;
using ::talvorin::protocol::DocumentSourceKind;

struct NoteDocument {
  DocumentHeader header;
  // The root editor node ("doc") as the editor exports it: `type`, `text`, `attrs`, `marks`, `content`.
  nlohmann::json document;

  // Compact UTF-8 JSON of protocol::DocumentPayload; fails (internal) only when the serialiser does.
  Result<core::secret::SecretString> serialize() const;
};

// The worker's form of a note document of the notes domain.
NoteDocument from_note(const domain::notes::NoteDocument& note);

}  // namespace talvorin::ondevice::document
