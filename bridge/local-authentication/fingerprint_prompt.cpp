/*
 * Shows and closes the fingerprint window from whatever thread owns the prompt, by posting show
 * and close to GTK's main context. Each post holds its own reference to the shared state, so it
 * can run after the prompt is gone. The cancel flag is what travels back, and the verification
 * polls it. A show that runs late finds the closed flag set and does nothing.
 */
#include "bridge/local-authentication/fingerprint_prompt.hpp"

#include <atomic>
#include <mutex>

#include <gtk/gtk.h>

#include "bridge/local-authentication/dialog_parent.hpp"

namespace local_authentication {

// Shared with the main loop's calls, so it outlives whichever side finishes last.
struct FingerprintPrompt::Shared {
  // Set before show is posted and left alone afterwards, so the main thread reads it and
  // cancel_title without the mutex.
  std::string reason;
  std::optional<std::string> cancel_title;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  bool closed = false;          // the verification ended; never show the window again
  GtkWidget* dialog = nullptr;  // touched on the main thread only
};

namespace {

using Held = std::shared_ptr<FingerprintPrompt::Shared>;

// Runs for the button and for closing the window, so both count as a cancel. Clearing `dialog`
// keeps a later close from touching a destroyed widget.
void on_response(GtkDialog* dialog, int, gpointer data) {
  auto* shared = static_cast<FingerprintPrompt::Shared*>(data);
  shared->cancelled = true;
  shared->dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean show(gpointer data) {
  auto& shared = **static_cast<Held*>(data);
  {
    std::lock_guard lock(shared.mutex);
    if (shared.closed) return G_SOURCE_REMOVE;
  }
  GtkWindow* parent = application_window();
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Unlock", parent, GTK_DIALOG_MODAL,
                                                  shared.cancel_title ? shared.cancel_title->c_str() : "Cancel",
                                                  GTK_RESPONSE_CANCEL, nullptr);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 12);
  gtk_box_set_spacing(GTK_BOX(area), 8);
  GtkWidget* label = gtk_label_new(shared.reason.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(area), label);
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("Touch the fingerprint reader."));
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), &shared);
  shared.dialog = dialog;
  gtk_widget_show_all(dialog);
  return G_SOURCE_REMOVE;
}

gboolean close(gpointer data) {
  auto& shared = **static_cast<Held*>(data);
  if (shared.dialog != nullptr) {
    // Disconnected first, so that this teardown can't be recorded as a cancel.
    g_signal_handlers_disconnect_by_data(shared.dialog, &shared);
    gtk_widget_destroy(shared.dialog);
    shared.dialog = nullptr;
  }
  return G_SOURCE_REMOVE;
}

void on_main_thread(GSourceFunc function, const Held& shared) {
  // Both posts use the same priority, so a queued show runs before its close. The last argument
  // deletes the heap-allocated Held afterwards.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, function, new Held(shared),
                             [](gpointer data) { delete static_cast<Held*>(data); });
}

}  // namespace

FingerprintPrompt::FingerprintPrompt(const std::string& reason, const std::optional<std::string>& cancel_title)
    : shared_(std::make_shared<Shared>()) {
  shared_->reason = reason;
  shared_->cancel_title = cancel_title;
  if (gdk_display_get_default() != nullptr) on_main_thread(&show, shared_);
}

FingerprintPrompt::~FingerprintPrompt() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  if (gdk_display_get_default() != nullptr) on_main_thread(&close, shared_);
}

bool FingerprintPrompt::cancelled() const { return shared_->cancelled; }

}  // namespace local_authentication
