/*
 * Puts text and optional HTML on the GTK clipboard by handing GTK a heap-allocated item and two
 * callbacks: `provide` answers paste requests, `release` frees the item once GTK drops it. `write`
 * calls `write_here` directly if it can acquire the default main context; otherwise it passes a
 * `Call` to that context and blocks on its future until the call has run.
 */
#include "gtk_clipboard.hpp"

#include <future>
#include <gtk/gtk.h>

namespace talvorin::platform::clipboard {
namespace {

enum Target : guint { kText = 1, kHtml = 2 };

// Owned by GTK while the clipboard holds the item; the texts are wiped on release.
struct Held {
  ClipboardContents contents;
};

// `info` is the number registered with the target in `write_here`. A request for HTML that is
// absent leaves the selection unset.
void provide(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  const auto& contents = static_cast<Held*>(data)->contents;
  if (info == kText) {
    const auto text = contents.plain_text.view();
    gtk_selection_data_set_text(selection, text.data(), static_cast<gint>(text.size()));
  } else if (info == kHtml && contents.html) {
    const auto html = contents.html->view();
    // 8 is the bits per unit, so the length counts bytes.
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("text/html"), 8,
                           reinterpret_cast<const guchar*>(html.data()), static_cast<gint>(html.size()));
  }
}

void release(GtkClipboard*, gpointer data) { delete static_cast<Held*>(data); }

std::expected<void, std::string> write_here(ClipboardContents contents) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("no clipboard"));
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kText);
  // Must precede the move into `held`, which takes the HTML out of `contents`.
  if (contents.html) gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, kHtml);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* held = new Held{std::move(contents)};
  const gboolean taken =
      gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide, release, held);
  gtk_target_table_free(targets, count);
  if (!taken) {
    // When GTK refuses, it ignores both callbacks, so `release` will not free this.
    delete held;
    return std::unexpected(std::string("the clipboard refused the item"));
  }
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

struct Call {
  ClipboardContents contents;
  std::promise<std::expected<void, std::string>> done;
};

}  // namespace

std::expected<void, std::string> GtkClipboardWriter::write(ClipboardContents contents) {
  GMainContext* main = g_main_context_default();
  // This thread runs the GTK main context, or no thread does: write here.
  if (g_main_context_acquire(main)) {
    auto result = write_here(std::move(contents));
    g_main_context_release(main);
    return result;
  }
  auto* call = new Call{std::move(contents), {}};
  // Taken before the invoke, because the callback deletes `call`.
  auto future = call->done.get_future();
  g_main_context_invoke(
      main,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->done.set_value(write_here(std::move(c->contents)));
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  return future.get();
}

}  // namespace talvorin::platform::clipboard
