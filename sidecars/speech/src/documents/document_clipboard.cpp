#include "documents/document_clipboard.hpp"

#include <cstdio>
#include <glib.h>

namespace speech::documents {
namespace {

using Refused = std::unexpected<DocumentRenderError>;

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

std::string points_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string span_style(TextStyle style) {
  std::string css = "font-family: sans-serif; font-size: " + points_text(font_points(style)) + "pt";
  css += is_semibold(style) ? "; font-weight: 600" : "; font-weight: normal";
  if (style.italic) css += "; font-style: italic";
  return css + "; color: #000000";
}

std::string paragraph_open(TextStyle first) {
  return "<p style=\"margin: 0 0 " + points_text(paragraph_spacing(first)) + "pt 0; line-height: 1.2\">";
}

}  // namespace

RenderResult<void> ReplyClipboard::write(DocumentClipboardContents contents) {
  written_ = std::move(contents);
  return {};
}

std::string trimmed(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (!last || !g_unichar_isspace(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, static_cast<std::size_t>(end - begin));
}

std::string rich_text_html(const RichText& text) {
  std::string html = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n</head>\n<body>\n";
  bool open = false;
  bool has_text = false;
  auto close = [&] {
    if (!has_text) html += "<br>";
    html += "</p>\n";
    open = false;
    has_text = false;
  };
  for (const TextRun& run : text.runs()) {
    std::string_view rest = run.text;
    while (!rest.empty()) {
      if (!open) {
        html += paragraph_open(run.style);
        open = true;
      }
      const auto newline = rest.find('\n');
      const std::string_view piece = rest.substr(0, newline);
      if (!piece.empty()) {
        html += "<span style=\"" + span_style(run.style) + "\">";
        append_escaped(html, piece);
        html += "</span>";
        has_text = true;
      }
      if (newline == std::string_view::npos) break;
      close();
      rest.remove_prefix(newline + 1);
    }
  }
  if (open) close();
  return html + "</body>\n</html>\n";
}

RenderResult<void> copy_document(std::span<const std::uint8_t> json, bool formatted, DocumentClipboardWriting& writer) {
  auto doc = validated_body(json);
  if (!doc) return Refused(doc.error());
  RichText& text = doc->body;
  if (!doc->header.finalised) {
    text.prepend("\n\n", TextStyle{.heading = true});
    text.prepend(draft_label(doc->header), TextStyle{.heading = true});
  }
  DocumentClipboardContents contents{trimmed(text.plain()), std::nullopt};
  if (contents.plain_text.size() > kMaxClipboardFlavourBytes) return Refused(DocumentRenderError::InvalidDocument);
  if (formatted) {
    contents.html = rich_text_html(text);
    if (contents.html->size() > kMaxClipboardFlavourBytes) return Refused(DocumentRenderError::RenderingFailed);
  }
  return writer.write(std::move(contents));
}

}  // namespace speech::documents
