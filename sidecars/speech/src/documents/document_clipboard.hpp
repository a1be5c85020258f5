// The rich-text copy of a note: the plain-text and HTML flavours built from the same styled
// text as the PDF, handed to a clipboard writer. On this platform clipboard contents live only
// as long as their owner, so the worker's writer returns the flavours to the desktop, which
// places them on the clipboard. Stateless; one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "documents/document_renderer.hpp"

namespace speech::documents {

inline constexpr std::size_t kMaxClipboardFlavourBytes = 2097152;

struct DocumentClipboardContents {
  std::string plain_text;
  std::optional<std::string> html;  // absent for a plain copy
};

class DocumentClipboardWriting {
 public:
  virtual ~DocumentClipboardWriting() = default;
  virtual RenderResult<void> write(DocumentClipboardContents contents) = 0;
};

// Keeps what was written, for the reply that carries it to the desktop.
class ReplyClipboard final : public DocumentClipboardWriting {
 public:
  RenderResult<void> write(DocumentClipboardContents contents) override;
  const std::optional<DocumentClipboardContents>& written() const { return written_; }

 private:
  std::optional<DocumentClipboardContents> written_;
};

// Validates and converts the note, adds the draft banner unless finalised, and writes the
// trimmed plain text (and, when formatted, the HTML of the whole text) through the writer.
RenderResult<void> copy_document(std::span<const std::uint8_t> json, bool formatted, DocumentClipboardWriting& writer);

// The HTML rendition of styled text: one paragraph per line, inline styles per run.
std::string rich_text_html(const RichText& text);

// Without white space and line breaks at either end.
std::string trimmed(std::string_view text);

}  // namespace speech::documents
