// A note ready for rendering or copying: its page header and its rich-text tree, serialised as
// the compact JSON payload of the document worker's requests. The serialised text is clinical
// and lives only in a wiping buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "secret/secret_bytes.hpp"

namespace talvorin::speech::document {

struct DocumentFinalisation {
  std::int64_t version = 0;
  std::string date;
};

enum class DocumentSourceKind { Transcript, ClinicianRecap };

struct DocumentHeader {
  std::optional<std::uint32_t> assistant_source_note_version;
  std::string clinician_name;
  std::string clinician_role;
  std::string person_label;
  std::string person_name;
  std::string reference;
  std::string session_date;
  std::string session_type;
  std::uint32_t duration_seconds = 0;
  std::string format_name;
  std::optional<DocumentFinalisation> finalised;
  std::optional<DocumentSourceKind> source_kind;
};

struct NoteDocument {
  DocumentHeader header;
  // The root editor node ("doc") as the editor exports it: `type`, `text`, `attrs`, `marks`, `content`.
  nlohmann::json document;

  // Compact UTF-8 JSON {"header": ..., "document": ...}; fails only when the serialiser does.
  std::expected<secret::SecretString, std::string> serialize() const;
};

}  // namespace talvorin::speech::document
