/*
 * Checks the form of a recovery key, lays it out as a one-page text and prints it through the GTK
 * print dialog. print_recovery_key is the way in: it validates the payload, builds a
 * RecoveryKeyPage and passes it to the printer. GtkRecoveryKeyPrinter sets up the print operation,
 * and GTK calls draw_page back while gtk_print_operation_run is running, with the page as its data
 * pointer. The page therefore has to outlive that call.
 */
#include "documents/recovery_key_printing.hpp"

#include <algorithm>
#include <gtk/gtk.h>
#include <memory>
#include <string.h>

namespace speech::documents {
namespace {

// Digits and upper-case letters without I, L, O and U; a lower-case key is refused, not converted.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr double kMarginPoints = 36;

void wipe(std::string& text) {
  // explicit_bzero is used because a plain memset on a string about to be cleared may be optimised
  // away. It has to run before clear(), which sets size() to zero.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

struct PangoFont {
  double points;
  PangoWeight weight;
  const char* family;
};

PangoFont font_of(PageFont font) {
  switch (font) {
    case PageFont::Title:
      return {20, PANGO_WEIGHT_BOLD, "Sans"};
    case PageFont::Key:
      return {11, PANGO_WEIGHT_NORMAL, "Monospace"};
    case PageFont::Notice:
      break;
  }
  // Serves Notice, and gives a value outside the enum a usable font as well.
  return {12, PANGO_WEIGHT_NORMAL, "Sans"};
}

struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};

void draw_page(GtkPrintOperation*, GtkPrintContext* context, gint, gpointer data) {
  const auto& page = *static_cast<const RecoveryKeyPage*>(data);
  std::unique_ptr<PangoLayout, GObjectFree> layout(gtk_print_context_create_pango_layout(context));
  const double width = std::max(gtk_print_context_get_width(context), 1.0);
  // Pango measures in 1/PANGO_SCALE units, so a width of 500 points is passed as 512000.
  pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);

  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const PageSpan& span : page.spans()) {
    const PangoFont f = font_of(span.font);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, f.family);
    pango_font_description_set_size(description, static_cast<gint>(f.points * PANGO_SCALE));
    pango_font_description_set_weight(description, f.weight);
    PangoAttribute* attr = pango_attr_font_desc_new(description);
    pango_font_description_free(description);
    // Attribute ranges are byte offsets into the joined text, end excluded: the 30-byte title
    // covers 0 to 30, and the key with its two newlines 30 to 101.
    attr->start_index = static_cast<guint>(text.size());
    text += span.text;
    attr->end_index = static_cast<guint>(text.size());
    // The list takes ownership of attr, so it is not freed here.
    pango_attr_list_insert(attrs, attr);
  }
  pango_layout_set_attributes(layout.get(), attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  // The layout holds its own copy of the text by now, so the local one can go before drawing.
  wipe(text);

  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, layout.get());
}

}  // namespace

RecoveryKeyPage::RecoveryKeyPage(std::string_view key)
    : spans_{{"Talvorin backup recovery key\n\n", PageFont::Title},
             {std::string(key) + "\n\n", PageFont::Key},
             {"Keep this key somewhere safe, separate from your computer.\n"
              "Without this key, your backups cannot be opened.\n\n"
              "A replacement key only opens backups made with that replacement.",
              PageFont::Notice}} {}

RecoveryKeyPage::~RecoveryKeyPage() {
  for (PageSpan& span : spans_) wipe(span.text);
}

bool is_recovery_key_text(std::span<const std::uint8_t> payload) {
  if (payload.size() != kRecoveryKeyTextBytes) return false;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = static_cast<char>(payload[i]);
    // Positions count from 1, so i = 4 and i = 64 must hold a hyphen, while the last index, 68,
    // holds a symbol. That makes 14 groups of four.
    if ((i + 1) % 5 == 0) {
      if (c != '-') return false;
    } else if (kAlphabet.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::expected<bool, RecoveryKeyPrintError> print_recovery_key(std::span<const std::uint8_t> payload,
                                                              RecoveryKeyPrintWriting& printer) {
  if (!is_recovery_key_text(payload)) return std::unexpected(RecoveryKeyPrintError::InvalidKey);
  const RecoveryKeyPage page(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  return printer.print(page);
}

std::expected<bool, RecoveryKeyPrintError> GtkRecoveryKeyPrinter::print(const RecoveryKeyPage& page) {
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(RecoveryKeyPrintError::PrintingFailed);
  std::unique_ptr<GtkPrintOperation, GObjectFree> operation(gtk_print_operation_new());
  std::unique_ptr<GtkPageSetup, GObjectFree> setup(gtk_page_setup_new());
  gtk_page_setup_set_top_margin(setup.get(), kMarginPoints, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup.get(), kMarginPoints, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup.get(), kMarginPoints, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup.get(), kMarginPoints, GTK_UNIT_POINTS);
  gtk_print_operation_set_default_page_setup(operation.get(), setup.get());
  // With points as the unit and the full page off, draw_page gets its origin and width inside the
  // margins, so it can draw from (0, 0).
  gtk_print_operation_set_unit(operation.get(), GTK_UNIT_POINTS);
  gtk_print_operation_set_use_full_page(operation.get(), FALSE);
  gtk_print_operation_set_n_pages(operation.get(), 1);
  gtk_print_operation_set_job_name(operation.get(), "Talvorin backup recovery key");
  // The cast is needed because the signal takes a plain gpointer; draw_page reads the page as
  // const.
  g_signal_connect(operation.get(), "draw-page", G_CALLBACK(draw_page), const_cast<RecoveryKeyPage*>(&page));

  GError* error = nullptr;
  const GtkPrintOperationResult result =
      gtk_print_operation_run(operation.get(), GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, nullptr, &error);
  if (error) g_error_free(error);
  switch (result) {
    case GTK_PRINT_OPERATION_RESULT_APPLY:
      return true;
    case GTK_PRINT_OPERATION_RESULT_CANCEL:
      return false;
    default:
      return std::unexpected(RecoveryKeyPrintError::PrintingFailed);
  }
}

}  // namespace speech::documents
