// The GTK clipboard writer under the test display: what a reader of the clipboard gets back.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <algorithm>
#include <thread>

#include "platform/clipboard/gtk_clipboard.hpp"

namespace talvorin::platform::clipboard {
namespace {

using talvorin::core::secret::SecretString;

// The helpers read the CLIPBOARD selection with GTK's blocking wait calls, which run the main loop
// while they wait, and copy each result into standard types before freeing it. The fixture skips
// its tests without a usable display. One test checks which formats a write offers, the other that
// a write from a worker thread completes while the main loop runs.
std::vector<std::string> targets() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GdkAtom* atoms = nullptr;
  gint count = 0;
  std::vector<std::string> names;
  if (gtk_clipboard_wait_for_targets(clipboard, &atoms, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      names.emplace_back(name);
      g_free(name);
    }
    g_free(atoms);
  }
  return names;
}

std::string text() {
  gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  // GTK returns null when it gets no text; callers here cannot tell that from empty text.
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

std::optional<std::string> html() {
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern("text/html", FALSE));
  if (!data) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  // The bytes belong to data, so they are copied before it is freed. GTK can report a negative
  // length, which unclamped would become a huge size_t.
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::max(length, 0)));
  gtk_selection_data_free(data);
  return out;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

class GtkClipboardWriting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  // Constructed with the fixture, before SetUp initialises GTK.
  GtkClipboardWriter writer_;
};

TEST_F(GtkClipboardWriting, FormattedCopyOffersTextAndHtmlAndPlainCopyTextOnly) {
  ASSERT_TRUE(writer_.write({SecretString::copy_of("Draft \u2014 not finalised\n\nSlept better."),
                             SecretString::copy_of("<p>Slept <b>better</b>.</p>")}));
  EXPECT_EQ(text(), "Draft \u2014 not finalised\n\nSlept better.");
  EXPECT_EQ(html(), "<p>Slept <b>better</b>.</p>");
  auto names = targets();
  EXPECT_TRUE(has(names, "text/html"));
  EXPECT_TRUE(has(names, "UTF8_STRING"));

  // The second write must replace the whole offer: a text/html target left from the first would
  // pair old markup with new text.
  ASSERT_TRUE(writer_.write({SecretString::copy_of("Plain only."), std::nullopt}));
  EXPECT_EQ(text(), "Plain only.");
  names = targets();
  EXPECT_FALSE(has(names, "text/html"));
  EXPECT_TRUE(has(names, "text/plain;charset=utf-8"));
  EXPECT_FALSE(html());
}

TEST_F(GtkClipboardWriting, AWriteFromAnotherThreadRunsOnTheMainContext) {
  // The main context is busy in a loop here, as in the application: the writer must hand over.
  struct Run {
    GtkClipboardWriter& writer;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::expected<void, std::string> written;
    std::jthread other;
  } run{writer_};
  // The thread starts once the loop owns the main context.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        // Started from inside the running loop, so the quit below cannot come before
        // g_main_loop_run and leave it running forever.
        r->other = std::jthread([r] {
          r->written = r->writer.write({SecretString::copy_of("From a worker thread."), std::nullopt});
          g_main_loop_quit(r->loop);
        });
        // Runs the callback once; a repeat would start a second write.
        return G_SOURCE_REMOVE;
      },
      &run);
  g_main_loop_run(run.loop);
  // The join orders the worker's store to written before the read below.
  run.other.join();
  GMainLoop* loop = run.loop;
  auto& written = run.written;
  g_main_loop_unref(loop);
  ASSERT_TRUE(written);
  EXPECT_EQ(text(), "From a worker thread.");
}

}  // namespace
}  // namespace talvorin::platform::clipboard
