// The JSON payload of a document request: the page header of a note or assistant document,
// which the desktop writes and the document worker reads by these tables, and the editor's
// document beside it. Plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

struct DocumentFinalisation {
  std::int64_t version = 0;
  std::string date;
  static constexpr auto fields() {
    return std::tuple{field("version", &DocumentFinalisation::version), field("date", &DocumentFinalisation::date)};
  }
  friend bool operator==(const DocumentFinalisation&, const DocumentFinalisation&) = default;
};

struct DocumentClinician {
  std::string name;
  std::string role;
  static constexpr auto fields() {
    return std::tuple{field("name", &DocumentClinician::name), field("role", &DocumentClinician::role)};
  }
  friend bool operator==(const DocumentClinician&, const DocumentClinician&) = default;
};

enum class DocumentSourceKind : std::uint8_t { Transcript, ClinicianRecap };
inline constexpr std::array kDocumentSourceKind{
    std::pair{DocumentSourceKind::Transcript, std::string_view("Transcript")},
    std::pair{DocumentSourceKind::ClinicianRecap, std::string_view("ClinicianRecap")},
};
template <>
struct WireNames<DocumentSourceKind> {
  static constexpr const auto& table = kDocumentSourceKind;
};

struct DocumentHeader {
  std::optional<std::uint32_t> assistant_source_note_version;  // present only for an assistant document
  DocumentClinician clinician;
  std::string person_label;
  std::string person_name;
  std::string reference;
  std::string session_date;
  std::string session_type;
  std::uint32_t duration_seconds = 0;
  std::string format_name;
  std::optional<DocumentFinalisation> finalised;
  std::optional<DocumentSourceKind> source_kind;
  static constexpr auto fields() {
    return std::tuple{
        field("assistantSourceNoteVersion", &DocumentHeader::assistant_source_note_version, FieldForm::LeftOut),
        field("clinician", &DocumentHeader::clinician),
        field("personLabel", &DocumentHeader::person_label),
        field("personName", &DocumentHeader::person_name),
        field("reference", &DocumentHeader::reference),
        field("sessionDate", &DocumentHeader::session_date),
        field("sessionType", &DocumentHeader::session_type),
        field("durationSeconds", &DocumentHeader::duration_seconds),
        field("formatName", &DocumentHeader::format_name),
        field("finalised", &DocumentHeader::finalised, FieldForm::LeftOut),
        field("sourceKind", &DocumentHeader::source_kind, FieldForm::LeftOut)};
  }
  friend bool operator==(const DocumentHeader&, const DocumentHeader&) = default;
};

// The payload of renderDocument and copyDocument. The document is the editor's root node
// ("doc") with its own keys (type, text, attrs, marks, content): a tree of any depth that its
// format fixes, so it travels as the JSON the editor wrote and the worker walks it by hand.
struct DocumentPayload {
  DocumentHeader header;
  std::string document;  // a JSON object
  static constexpr auto fields() {
    return std::tuple{field("header", &DocumentPayload::header),
                      field("document", &DocumentPayload::document, FieldForm::JsonText)};
  }
  friend bool operator==(const DocumentPayload&, const DocumentPayload&) = default;
};

}  // namespace talvorin::protocol
