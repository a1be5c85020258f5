/*
 * Shows the password prompt on the GTK main thread and brings the answer back to the thread that
 * asked. ask_password_in_dialog queues show_dialog on the default main context and waits on a
 * DialogRequest, whose mutex guards the done flag and the answer. The asking thread may give up on
 * a stop request while the dialog stays open, so the request is shared and lives until both sides
 * have let go of it.
 */
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtk/gtk.h>

#include "bridge/local-authentication/dialog_parent.hpp"
#include "bridge/local-authentication/password_check.hpp"

namespace local_authentication {
namespace {

// The texts are written before the request is queued and only read afterwards, so they need no
// lock. The _any condition variable is the kind whose wait accepts a stop token.
struct DialogRequest {
  std::string reason;
  std::optional<std::string> cancel_title;
  std::mutex mutex;
  std::condition_variable_any done_changed;
  bool done = false;
  PromptAnswer answer;
};

gboolean show_dialog(gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  // Asked both to unlock and to change the lock: the title and button fit either.
  GtkWindow* parent = application_window();
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Confirm your identity", parent, GTK_DIALOG_MODAL,
                                                  request->cancel_title ? request->cancel_title->c_str() : "Cancel",
                                                  GTK_RESPONSE_CANCEL, "Confirm", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_box_set_spacing(GTK_BOX(area), 8);
  GtkWidget* label = gtk_label_new(request->reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(area), label);
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("Enter your computer account password."));
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  // Enter in the entry triggers the default response, which is set to Confirm above.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_container_add(GTK_CONTAINER(area), entry);
  gtk_widget_show_all(dialog);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  PromptAnswer answer;
  if (response == GTK_RESPONSE_OK) {
    // The text belongs to the entry, so it is copied before the buffer is cleared. Confirming an
    // empty entry still counts as answered.
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    answer.answered = true;
    answer.password.assign(text, text + std::strlen(text));
  }
  // Overwrite the entry's buffer before the widget goes.
  GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(entry));
  gtk_entry_buffer_delete_text(buffer, 0, -1);
  gtk_widget_destroy(dialog);
  {
    // The mutex is taken just to publish the result, not while the dialog runs, so a stopped
    // waiter can leave meanwhile.
    std::lock_guard lock(request->mutex);
    request->answer = std::move(answer);
    request->done = true;
  }
  request->done_changed.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

// Picks the largest visible top-level window that has no parent of its own: 800x600 (480000) wins
// over 400x300 (120000), and the first found wins a tie. Returns null when there is none.
GtkWindow* application_window() {
  GtkWindow* found = nullptr;
  int found_area = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || gtk_window_get_transient_for(window) != nullptr ||
        gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL)
      continue;
    const int area =
        gtk_widget_get_allocated_width(GTK_WIDGET(window)) * gtk_widget_get_allocated_height(GTK_WIDGET(window));
    if (found == nullptr || area > found_area) {
      found = window;
      found_area = area;
    }
  }
  g_list_free(windows);
  return found;
}

PromptAnswer ask_password_in_dialog(const std::string& reason, const std::optional<std::string>& cancel_title,
                                    std::stop_token stop) {
  if (gdk_display_get_default() == nullptr) return {};
  auto request = std::make_shared<DialogRequest>();
  request->reason = reason;
  request->cancel_title = cancel_title;
  // The main loop owns a reference until the dialog has answered.
  auto* held = new std::shared_ptr<DialogRequest>(request);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) { return show_dialog((*static_cast<std::shared_ptr<DialogRequest>*>(data)).get()); }, held,
      [](gpointer data) { delete static_cast<std::shared_ptr<DialogRequest>*>(data); });
  std::unique_lock lock(request->mutex);
  // The wait returns the value of done: a finished answer is delivered even if a stop came too,
  // and a late one is dropped with the request.
  if (!request->done_changed.wait(lock, stop, [&] { return request->done; })) return {};
  return std::move(request->answer);
}

}  // namespace local_authentication
