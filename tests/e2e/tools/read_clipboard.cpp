// Test tool: reads the desktop clipboard of $DISPLAY as another application pasting would, and
// prints one JSON object: "targets" (the offered type names), "text" (the plain text or null)
// and "html" (the "text/html" rendition or null). Exit status 1 without a display.
#include <gtk/gtk.h>

#include <iostream>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "no display\n";
    return 1;
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  nlohmann::json out{{"targets", nlohmann::json::array()}, {"text", nullptr}, {"html", nullptr}};
  GdkAtom* atoms = nullptr;
  gint count = 0;
  if (gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      out["targets"].push_back(name);
      g_free(name);
    }
    g_free(atoms);
  }
  if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
    out["text"] = text;
    g_free(text);
  }
  if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern("text/html", FALSE))) {
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (length >= 0) out["html"] = std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    gtk_selection_data_free(data);
  }
  std::cout << out.dump() << "\n";
  return 0;
}
