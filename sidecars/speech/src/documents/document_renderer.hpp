// A note document as the document worker reads it (header and rich-text tree), its conversion
// to styled text runs, and its rendering to a paginated PDF with cairo and Pango.
// Stateless functions; the document worker calls them on its one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/document_header.hpp"
#include "protocol/limits.hpp"

namespace speech::documents {

enum class DocumentRenderError : std::uint8_t { InvalidDocument, PaginationFailed, RenderingFailed };

template <class T>
using RenderResult = std::expected<T, DocumentRenderError>;

using talvorin::protocol::kMaxDocumentBytes;

enum class DocumentPaper : std::uint8_t { Letter, A4 };

struct PaperSize {
  double width = 0;
  double height = 0;
};

PaperSize paper_size(DocumentPaper);
// Letter when the locale name's territory is exactly "US" or "CA" ("en_US.UTF-8"), else A4.
DocumentPaper paper_for_locale(std::string_view locale_name);
// The paper of the user's locale: LC_ALL, then LC_PAPER, then LANG.
DocumentPaper system_paper();

// The page header the desktop sends; its shape is the protocol's.
using talvorin::protocol::DocumentHeader;
using Finalisation = talvorin::protocol::DocumentFinalisation;
using SourceKind = talvorin::protocol::DocumentSourceKind;

inline bool is_assistant_document(const DocumentHeader& header) {
  return header.assistant_source_note_version.has_value();
}
// "Draft — not finalised" for a note, "Draft — review before sharing" for an assistant document.
std::string_view draft_label(const DocumentHeader&);
// The page header's lines: four for a note, three for an assistant document.
std::vector<std::string> header_lines(const DocumentHeader&);

struct TextStyle {
  bool heading = false;
  bool bold = false;
  bool italic = false;
  bool operator==(const TextStyle&) const = default;
};

struct TextRun {
  std::string text;
  TextStyle style;
};

// Styled text: paragraphs end with "\n"; adjacent runs of one style are merged.
class RichText {
 public:
  void append(std::string_view text, TextStyle style);
  void prepend(std::string_view text, TextStyle style);
  const std::vector<TextRun>& runs() const { return runs_; }
  std::string plain() const;
  bool empty() const { return runs_.empty(); }

 private:
  std::vector<TextRun> runs_;
};

struct ValidatedDocument {
  DocumentHeader header;
  RichText body;
};

// Decodes the note JSON and converts its body; every refusal is invalid_document.
RenderResult<ValidatedDocument> validated_body(std::span<const std::uint8_t> json);

struct RenderedDocument {
  std::vector<std::uint8_t> pdf;
  int pages = 0;
};

RenderResult<RenderedDocument> render_document(std::span<const std::uint8_t> json, DocumentPaper paper);

// User-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t grapheme_count(std::string_view text);

// The fonts of the body text, shared with the HTML rendition of a copy.
inline constexpr double kHeadingPoints = 13.0;
inline constexpr double kBodyPoints = 11.5;
inline constexpr double kLineSpacing = 3.0;
double paragraph_spacing(TextStyle);
inline double font_points(TextStyle style) { return style.heading ? kHeadingPoints : kBodyPoints; }
inline bool is_semibold(TextStyle style) { return style.heading || style.bold; }

}  // namespace speech::documents
