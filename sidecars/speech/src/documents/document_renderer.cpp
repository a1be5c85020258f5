/*
 * Turns a note's JSON into a paginated PDF held in memory. validated_body decodes the outer record
 * with its header, parses the editor's tree carried inside it, and has Converter flatten that tree
 * into RichText runs, where "\n" ends a paragraph. render_pages splits the runs into paragraphs,
 * lays them out with Pango, assigns the lines to pages and draws them through cairo into a
 * size-capped buffer. Pagination finishes before drawing starts, because each footer states the
 * page total. Failures travel back as a DocumentRenderError, without a partial PDF.
 */
#include "documents/document_renderer.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <pango/pangocairo.h>

#include <nlohmann/json.hpp>

#include "frames/request_records.hpp"

namespace speech::documents {
namespace {

using nlohmann::json;

// Compared with grapheme_count for each header line separately, so the unit is user-perceived
// characters, not bytes.
constexpr std::size_t kMaxHeaderLineCharacters = 2048;
// The finalised date as the desktop wrote it in full ("27 December 2026"), kept to one line.
constexpr std::size_t kLongestDate = 40;
// The root is at depth 0, so levels 0 to 12 pass and 13 is refused. This also bounds the recursion
// of Converter::append.
constexpr int kMaxDepth = 12;
constexpr int kMaxNodes = 1024;
// Applies to each text node on its own, in graphemes; the whole body is bounded by the node count
// and the document's byte limit.
constexpr std::size_t kMaxTextCharacters = 8000;
// In points. A header that wraps so far that less than this is left for the body gets the document
// refused.
constexpr double kMinBodyHeight = 100;
constexpr std::size_t kMaxPages = 100;
constexpr std::size_t kMaxPdfBytes = 8388608;
constexpr double kMargin = 48;
constexpr const char* kFontFamily = "Sans";

using Refused = std::unexpected<DocumentRenderError>;
constexpr auto kInvalid = DocumentRenderError::InvalidDocument;

// --- the editor's tree, read strictly: missing or null optional keys are absent, wrong types refuse ---

const json* optional_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into the caller's tree, so it must not outlive that tree.
  return &*it;
}

// Unlike optional_field, a missing key is a failure here. `out` is left unchanged when the result
// is false.
bool read_text(const json& object, const char* key, std::string& out) {
  const json* value = optional_field(object, key);
  if (!value || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

std::optional<std::int64_t> as_int64(const json& value) {
  // Must come first: the parser stores non-negative integers as unsigned, and is_number_integer is
  // true for them too, so a value above the int64 maximum would otherwise reach the signed
  // conversion below.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Fractional numbers end here, so a list start of 1.0 is refused while 1 is accepted.
  return std::nullopt;
}

// The first `count` user-perceived characters of the text.
std::string grapheme_prefix(std::string_view text, std::size_t count) {
  const int chars = static_cast<int>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
  if (static_cast<std::size_t>(chars) <= count) return std::string(text);
  // Pango fills one entry per code point plus one for the end of the text, hence the extra
  // element.
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_from_string("en"), attrs.data(),
                      chars + 1);
  std::size_t seen = 0;
  const char* at = text.data();
  for (int i = 0; i < chars; ++i) {
    if (attrs[static_cast<std::size_t>(i)].is_cursor_position) {
      // Stops at the boundary where the next grapheme would begin. With count 1 and "e" + U+0301 +
      // "x", index 0 raises `seen` to 1, index 1 is no cursor position, and index 2 returns the
      // first three bytes, so the accent stays with its letter.
      if (seen == count) return std::string(text.data(), static_cast<std::size_t>(at - text.data()));
      ++seen;
    }
    at = g_utf8_next_char(at);
  }
  return std::string(text);
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  // Works on a whole grapheme because upper-casing can change its length: "ß" becomes "SS". The
  // rest is therefore taken from the original text at the original prefix size, not at the size of
  // the result.
  std::string first = grapheme_prefix(text, 1);
  gchar* upper = g_utf8_strup(first.data(), static_cast<gssize>(first.size()));
  std::string out = upper;
  g_free(upper);
  out.append(text.substr(first.size()));
  return out;
}

// --- the rich-text tree ---

struct Converter {
  // Borrowed from the caller and filled as the walk proceeds; after a refusal it may hold part of
  // the text, so the caller must discard it.
  RichText& out;
  int nodes = 0;

  // Checks the shape of the marks on every node, but applies them only to text. An unknown mark
  // refuses a text node and is ignored on a container.
  static bool marks_allowed(const json& node, TextStyle& style, bool text_node) {
    const json* marks = optional_field(node, "marks");
    if (!marks) return true;
    if (!marks->is_array()) return false;
    for (const json& mark : *marks) {
      if (!mark.is_object()) return false;
      std::string type;
      if (!read_text(mark, "type", type)) return false;
      if (!text_node) continue;
      if (type == "bold")
        style.bold = true;
      else if (type == "italic")
        style.italic = true;
      else
        return false;
    }
    return true;
  }

  // Walks the tree depth first and appends in reading order. Optional fields are type-checked
  // before the node type is looked at, so a numeric "text" refuses the document even on a
  // paragraph that would not use it.
  bool append(const json& node, int depth, bool heading) {
    if (++nodes > kMaxNodes || depth > kMaxDepth) return false;
    if (!node.is_object()) return false;
    std::string type;
    if (!read_text(node, "type", type)) return false;
    const json* text = optional_field(node, "text");
    if (text && !text->is_string()) return false;
    const json* attrs = optional_field(node, "attrs");
    std::optional<std::int64_t> start;
    bool checked = false;
    if (attrs) {
      if (!attrs->is_object()) return false;
      if (const json* s = optional_field(*attrs, "start")) {
        start = as_int64(*s);
        if (!start) return false;
      }
      if (const json* c = optional_field(*attrs, "checked")) {
        if (!c->is_boolean()) return false;
        checked = c->get<bool>();
      }
    }
    // Heading style is inherited from the ancestors; bold and italic come from the node's own
    // marks.
    TextStyle style{.heading = heading};
    if (!marks_allowed(node, style, type == "text")) return false;
    const json* content = optional_field(node, "content");
    if (content && !content->is_array()) return false;

    if (type == "text") {
      if (!text) return false;
      const auto& value = text->get_ref<const std::string&>();
      if (grapheme_count(value) > kMaxTextCharacters) return false;
      out.append(value, style);
      return true;
    }
    if (type == "hardBreak") {
      // Uses the default style even inside a heading. If the break is the heading's first
      // character, the empty line it makes gets body height and spacing.
      out.append("\n", {});
      return true;
    }
    static constexpr std::string_view kContainers[] = {"doc",      "paragraph", "heading",  "bulletList", "orderedList",
                                                       "taskList", "listItem",  "taskItem", "blockquote"};
    // An unknown node type refuses the whole document, so content is not silently dropped from the
    // PDF.
    if (std::ranges::find(kContainers, type) == std::end(kContainers)) return false;

    if (type == "taskItem") out.append(checked ? "[x] " : "[ ] ", {});
    const bool child_heading = heading || type == "heading";
    const std::int64_t first = start.value_or(1);
    if (content) {
      std::int64_t i = 0;
      for (const json& child : *content) {
        // The marker goes in front of each direct child, and the child's own paragraph supplies
        // the line end. Nested lists get no indentation.
        if (type == "bulletList") out.append("\u2022 ", {});
        if (type == "orderedList") {
          std::int64_t number = 0;
          // Numbering runs from `start`: 3 with two items gives "3. " and "4. ". With the largest
          // int64 as start, the first item still passes and the second overflows, which refuses
          // the document.
          if (__builtin_add_overflow(first, i, &number)) return false;
          out.append(std::to_string(number) + ". ", {});
        }
        if (!append(child, depth + 1, child_heading)) return false;
        ++i;
      }
    }
    // Only these two types end a line. An empty heading still adds a "\n" in heading style, which
    // later gives the blank line its heading height.
    if (type == "paragraph" || type == "heading") out.append("\n", TextStyle{.heading = type == "heading"});
    return true;
  }
};

// --- cairo and Pango ---

struct GObjectFree {
  // Serves both PangoLayout and PangoContext, which are GObjects; the other Pango and cairo types
  // below need their own release functions.
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct FontFree {
  void operator()(PangoFontDescription* p) const { pango_font_description_free(p); }
};
struct AttrListFree {
  void operator()(PangoAttrList* p) const { pango_attr_list_unref(p); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
};
struct CairoFree {
  void operator()(cairo_t* p) const { cairo_destroy(p); }
};
using Layout = std::unique_ptr<PangoLayout, GObjectFree>;
using Font = std::unique_ptr<PangoFontDescription, FontFree>;

Font font(double points, bool semibold, bool italic) {
  Font f(pango_font_description_new());
  pango_font_description_set_family(f.get(), kFontFamily);
  // Pango takes sizes as integers in 1/PANGO_SCALE of a point, so 11.5 points is passed as 11776.
  pango_font_description_set_size(f.get(), static_cast<gint>(std::lround(points * PANGO_SCALE)));
  pango_font_description_set_weight(f.get(), semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(f.get(), italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return f;
}

Font font(TextStyle style) { return font(font_points(style), is_semibold(style), style.italic); }

double points(int pango_units) { return static_cast<double>(pango_units) / PANGO_SCALE; }

// Without a width the layout never wraps, as the footer and watermark need. With one, WORD_CHAR
// breaks inside a word that is too long for a line by itself.
Layout plain_layout(PangoContext* context, std::string_view text, const Font& f, std::optional<double> width) {
  Layout layout(pango_layout_new(context));
  pango_layout_set_font_description(layout.get(), f.get());
  if (width) {
    pango_layout_set_width(layout.get(), static_cast<int>(*width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

struct Paragraph {
  std::string text;
  // Offsets count from the start of this paragraph's text, in ascending order; each style lasts
  // until the next entry or the end of the text.
  std::vector<std::pair<std::size_t, TextStyle>> style_starts;  // byte offset where a style begins
  TextStyle first;
};

// Splits at every "\n"; a paragraph's spacing and empty-line height follow its first character.
std::vector<Paragraph> paragraphs_of(const RichText& body) {
  std::vector<Paragraph> out;
  Paragraph current;
  bool fresh = true;
  for (const TextRun& run : body.runs()) {
    std::string_view rest = run.text;
    while (!rest.empty()) {
      // Taken before the newline search, so an empty paragraph gets the style of its "\n".
      if (fresh) {
        current.first = run.style;
        fresh = false;
      }
      const auto newline = rest.find('\n');
      std::string_view piece = rest.substr(0, newline);
      if (!piece.empty()) {
        current.style_starts.emplace_back(current.text.size(), run.style);
        current.text.append(piece);
      }
      if (newline == std::string_view::npos) break;
      out.push_back(std::move(current));
      current = Paragraph{};
      fresh = true;
      rest.remove_prefix(newline + 1);
    }
  }
  // Keeps a last paragraph that has no final "\n". After a final "\n" `fresh` is true and nothing
  // is added, so "a\n" gives one paragraph and "a\n\n" gives two, the second empty.
  if (!fresh) out.push_back(std::move(current));
  return out;
}

struct BodyLine {
  PangoLayoutLine* line = nullptr;  // owned by its paragraph's layout
  double height = 0;
  double ascent = 0;
  double gap_after = 0;
};

struct LaidOutBody {
  // Keeps the layouts alive for as long as `lines` points into them. Moving the vector or its
  // smart pointers leaves the Pango objects where they are.
  std::vector<Layout> layouts;
  std::vector<BodyLine> lines;
};

LaidOutBody lay_out_body(PangoContext* context, const RichText& body, double width) {
  LaidOutBody out;
  for (const Paragraph& p : paragraphs_of(body)) {
    Layout layout = plain_layout(context, p.text, font(p.first), width);
    std::unique_ptr<PangoAttrList, AttrListFree> attrs(pango_attr_list_new());
    for (std::size_t i = 0; i < p.style_starts.size(); ++i) {
      const std::size_t end = i + 1 < p.style_starts.size() ? p.style_starts[i + 1].first : p.text.size();
      Font f = font(p.style_starts[i].second);
      PangoAttribute* attr = pango_attr_font_desc_new(f.get());
      attr->start_index = static_cast<guint>(p.style_starts[i].first);
      attr->end_index = static_cast<guint>(end);
      // The list takes ownership of the attribute, so it is not freed here.
      pango_attr_list_insert(attrs.get(), attr);
    }
    pango_layout_set_attributes(layout.get(), attrs.get());
    PangoLayoutIter* iter = pango_layout_get_iter(layout.get());
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      BodyLine line{.line = pango_layout_iter_get_line_readonly(iter),
                    .height = points(logical.height),
                    .ascent = points(pango_layout_iter_get_baseline(iter) - logical.y),
                    .gap_after = kLineSpacing};
      out.lines.push_back(line);
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    // A layout has at least one line even for empty text, so back() is valid. The last line of a
    // body paragraph ends up with a gap of 3 + 8 = 11 points, that of a heading with 3 + 6 = 9.
    out.lines.back().gap_after += paragraph_spacing(p.first);
    out.layouts.push_back(std::move(layout));
  }
  return out;
}

struct PlacedLine {
  std::size_t index = 0;
  double top = 0;
};
using Page = std::vector<PlacedLine>;

RenderResult<std::vector<Page>> paginate(const LaidOutBody& body, double height) {
  std::vector<Page> pages(1);
  double cursor = 0;
  for (std::size_t i = 0; i < body.lines.size(); ++i) {
    const BodyLine& line = body.lines[i];
    // Only the line's height counts, not the gap after it, so a gap may run past the bottom. With
    // a height of 584, lines of 15 and gaps of 3, the 32nd line has its top at 558 and fits; the
    // next would reach 591 and opens a new page. The small tolerance absorbs rounding in the sums.
    if (cursor + line.height > height + 1e-6) {
      if (pages.back().empty()) return Refused(DocumentRenderError::PaginationFailed);
      // A body that needs more pages than the cap fails as a whole instead of being cut short.
      if (pages.size() == kMaxPages) return Refused(DocumentRenderError::PaginationFailed);
      pages.emplace_back();
      cursor = 0;
    }
    pages.back().push_back({i, cursor});
    cursor += line.height + line.gap_after;
  }
  return pages;
}

struct PdfSink {
  std::vector<std::uint8_t> bytes;
  bool overflow = false;
};

// cairo calls this repeatedly as it produces output. An error status puts the surface into an
// error state, which render_pages checks at the end; a file of exactly the limit still passes.
cairo_status_t write_pdf_bytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<PdfSink*>(closure);
  if (sink->bytes.size() + length > kMaxPdfBytes) {
    sink->overflow = true;
    return CAIRO_STATUS_WRITE_ERROR;
  }
  sink->bytes.insert(sink->bytes.end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

void draw_watermark(cairo_t* cr, PangoContext* context, PaperSize page, std::string_view label) {
  Layout layout = plain_layout(context, label, font(28, true, false), std::nullopt);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  // The save and restore pair confines the shifted, rotated axes to the watermark; without it the
  // page's text would be drawn turned as well.
  cairo_save(cr);
  cairo_translate(cr, page.width / 2, page.height / 2);
  cairo_rotate(cr, -M_PI / 6);  // counter-clockwise on the page: y grows downwards here
  cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.12);
  // The origin is now the page centre. A layout is drawn from its top left corner, so half the
  // width and the baseline are subtracted to centre the label and run its baseline through that
  // point.
  cairo_move_to(cr, -points(logical.width) / 2, -points(pango_layout_get_baseline(layout.get())));
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

std::string footer_text(const DocumentHeader& header, std::size_t page, std::size_t pages) {
  std::string text = "Confidential \u00b7 Page " + std::to_string(page) + " of " + std::to_string(pages);
  if (header.source_kind == SourceKind::ClinicianRecap) text += " \u00b7 Drafted from your recap";
  return text;
}

RenderResult<RenderedDocument> render_pages(const ValidatedDocument& doc, std::string_view header_text,
                                            PaperSize page) {
  // Declared before the surface so that it is destroyed after it: on an early return, destroying
  // the surface can still write into this buffer.
  PdfSink sink;
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_pdf_surface_create_for_stream(write_pdf_bytes, &sink, page.width, page.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Refused(DocumentRenderError::RenderingFailed);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Talvorin");
  std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
  std::unique_ptr<PangoContext, GObjectFree> context(pango_cairo_create_context(cr.get()));
  // Pango's usual 96 dpi would make 11.5 point text about 15.3 units high. This has to be set
  // before the layouts below are measured.
  pango_cairo_context_set_resolution(context.get(), 72);  // Pango points are PDF points

  const double width = page.width - 2 * kMargin;
  Layout header = plain_layout(context.get(), header_text, font(10, false, false), width);
  PangoRectangle header_extent;
  pango_layout_get_extents(header.get(), nullptr, &header_extent);
  const double header_height = std::ceil(points(header_extent.height)) + 24;
  // Takes off both margins (96), the header and 32 points above the footer. On Letter paper a
  // header height of 80 leaves 792 - 96 - 80 - 32 = 584.
  const double body_height = page.height - 96 - header_height - 32;
  if (body_height < kMinBodyHeight) return Refused(kInvalid);

  LaidOutBody body = lay_out_body(context.get(), doc.body, width);
  auto pages = paginate(body, body_height);
  if (!pages) return Refused(pages.error());

  const double body_top = kMargin + header_height;
  const std::size_t count = pages->size();
  for (std::size_t k = 0; k < count; ++k) {
    // Drawn first, so the header and body text lie on top of it.
    if (!doc.header.finalised) draw_watermark(cr.get(), context.get(), page, draft_label(doc.header));
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_move_to(cr.get(), kMargin, kMargin);
    pango_cairo_show_layout(cr.get(), header.get());
    for (const PlacedLine& placed : (*pages)[k]) {
      const BodyLine& line = body.lines[placed.index];
      // A single line is drawn from its baseline, unlike a whole layout, so the ascent is added to
      // the line's top.
      cairo_move_to(cr.get(), kMargin, body_top + placed.top + line.ascent);
      pango_cairo_show_layout_line(cr.get(), line.line);
    }
    // Made anew for each page because the page number changes; the header layout is reused.
    Layout footer =
        plain_layout(context.get(), footer_text(doc.header, k + 1, count), font(9, false, false), std::nullopt);
    cairo_move_to(cr.get(), kMargin, page.height - kMargin - points(pango_layout_get_baseline(footer.get())));
    pango_cairo_show_layout(cr.get(), footer.get());
    cairo_show_page(cr.get());
  }
  cr.reset();
  // Finishing writes the end of the PDF through the sink, so it must come before the status check
  // and before the bytes are moved out. An overflow in that last write is caught too.
  cairo_surface_finish(surface.get());
  if (sink.overflow || cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return Refused(DocumentRenderError::RenderingFailed);
  return RenderedDocument{std::move(sink.bytes), static_cast<int>(count)};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Separators go only between lines; a trailing one would add an empty line to the header's
    // layout and take height from the body.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

PaperSize paper_size(DocumentPaper paper) {
  // In points of 1/72 inch: 8.5 by 11 inches, and 210 by 297 millimetres.
  return paper == DocumentPaper::Letter ? PaperSize{612, 792} : PaperSize{595.276, 841.89};
}

DocumentPaper paper_for_locale(std::string_view name) {
  // language[_TERRITORY][.codeset][@modifier]
  name = name.substr(0, name.find_first_of(".@"));
  // Searched after the codeset and modifier are cut off, so an underscore in those is not taken
  // for a territory. "en_CA.UTF-8" gives "CA", while "C.UTF-8" has no underscore and falls back to
  // A4. The match is case-sensitive.
  const auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return DocumentPaper::A4;
  const std::string_view territory = name.substr(underscore + 1);
  return territory == "US" || territory == "CA" ? DocumentPaper::Letter : DocumentPaper::A4;
}

DocumentPaper system_paper() {
  for (const char* variable : {"LC_ALL", "LC_PAPER", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset. The first non-empty one decides alone: LC_ALL=C gives A4
    // even when LANG is en_US.UTF-8.
    if (value && *value) return paper_for_locale(value);
  }
  return DocumentPaper::A4;
}

std::size_t grapheme_count(std::string_view text) {
  const glong chars = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  // Zero or one code point needs no segmentation.
  if (chars <= 1) return static_cast<std::size_t>(chars);
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(chars) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_from_string("en"), attrs.data(),
                      static_cast<int>(chars) + 1);
  std::size_t count = 0;
  // The extra entry for the end of the text is left out, otherwise each result would be one too
  // high.
  for (glong i = 0; i < chars; ++i)
    if (attrs[static_cast<std::size_t>(i)].is_cursor_position) ++count;
  return count;
}

double paragraph_spacing(TextStyle style) { return style.heading ? 6.0 : 8.0; }

std::string_view draft_label(const DocumentHeader& header) {
  return is_assistant_document(header) ? "Draft \u2014 review before sharing" : "Draft \u2014 not finalised";
}

std::vector<std::string> header_lines(const DocumentHeader& h) {
  const std::string dot = " \u00b7 ";
  // Assistant documents return here, which makes the dereference of the version valid and leaves
  // the person, session and clinician out of their header.
  if (is_assistant_document(h))
    return {h.format_name, std::string(draft_label(h)),
            "Source note version " + std::to_string(*h.assistant_source_note_version)};
  std::string person = upper_first(h.person_label) + ": " + h.person_name;
  if (!h.reference.empty()) person += dot + h.reference;
  std::string session = h.session_date + dot + h.session_type;
  // A duration of zero is left out of the line altogether.
  if (h.duration_seconds != 0) session += dot + std::to_string(h.duration_seconds / 60) + " min";
  session += dot + h.format_name;
  std::string status = h.finalised ? "Finalised v" + std::to_string(h.finalised->version) + dot +
                                         grapheme_prefix(h.finalised->date, kLongestDate)
                                   : std::string(draft_label(h));
  return {h.clinician.name + dot + h.clinician.role, std::move(person), std::move(session), std::move(status)};
}

void RichText::append(std::string_view text, TextStyle style) {
  if (text.empty()) return;
  // Merging relies on equal neighbours: a list marker and the unmarked text after it become one
  // run. Since empty text is dropped above, a stored run is never empty, and empty() means there
  // is no text at all.
  if (!runs_.empty() && runs_.back().style == style) {
    runs_.back().text.append(text);
    return;
  }
  runs_.push_back({std::string(text), style});
}

void RichText::prepend(std::string_view text, TextStyle style) {
  if (text.empty()) return;
  if (!runs_.empty() && runs_.front().style == style) {
    runs_.front().text.insert(0, text);
    return;
  }
  runs_.insert(runs_.begin(), TextRun{std::string(text), style});
}

std::string RichText::plain() const {
  std::string out;
  for (const TextRun& run : runs_) out += run.text;
  return out;
}

RenderResult<ValidatedDocument> validated_body(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxDocumentBytes) return Refused(kInvalid);
  // Parsing with exceptions off returns a discarded value on a syntax error, which the next line
  // turns into a refusal.
  const json input = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (input.is_discarded() || !input.is_object()) return Refused(kInvalid);
  auto payload = frames::read_record<talvorin::protocol::DocumentPayload>(input);
  if (!payload) return Refused(kInvalid);
  auto& header = payload->header;
  // The editor's tree is walked by hand below: its keys and depth are the editor's own.
  const json root = json::parse(payload->document, nullptr, false);
  if (!root.is_object()) return Refused(kInvalid);
  std::string root_type;
  if (!read_text(root, "type", root_type) || root_type != "doc") return Refused(kInvalid);
  for (const std::string& line : header_lines(header))
    if (grapheme_count(line) > kMaxHeaderLineCharacters) return Refused(kInvalid);
  // An assistant document must name a source version other than 0 and cannot be finalised as well.
  if (header.assistant_source_note_version && (*header.assistant_source_note_version == 0 || header.finalised))
    return Refused(kInvalid);

  // `header` refers into the payload and is moved from here, so the checks on it have to stay
  // above. The converter then writes straight into doc.body.
  ValidatedDocument doc{std::move(header), {}};
  Converter converter{doc.body};
  if (!converter.append(root, 0, false)) return Refused(kInvalid);
  return doc;
}

RenderResult<RenderedDocument> render_document(std::span<const std::uint8_t> json_bytes, DocumentPaper paper) {
  auto doc = validated_body(json_bytes);
  if (!doc) return Refused(doc.error());
  // A note without text is still rendered: the single space gives the layout one paragraph, so the
  // result is a page with header and footer.
  if (doc->body.empty()) doc->body.append(" ", {});
  return render_pages(*doc, joined(header_lines(doc->header)), paper_size(paper));
}

}  // namespace speech::documents
