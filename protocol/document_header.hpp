// The page header of a note or assistant document, as the desktop writes it under `header` in
// a document request's JSON payload and the document worker reads it back. Each side keeps its
// own reader and writer; this is the shape they agree on. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::protocol {

struct DocumentFinalisation {
  std::int64_t version = 0;
  std::string date;
};

// `sourceKind`: "Transcript" or "ClinicianRecap".
enum class DocumentSourceKind : std::uint8_t { Transcript, ClinicianRecap };

constexpr std::string_view wire_name(DocumentSourceKind kind) {
  return kind == DocumentSourceKind::Transcript ? "Transcript" : "ClinicianRecap";
}

struct DocumentHeader {
  std::optional<std::uint32_t> assistant_source_note_version;  // present only for an assistant document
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

}  // namespace talvorin::protocol
